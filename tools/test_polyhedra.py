"""Tests of the measures of a coordination polyhedron (polyhedra.py):
regular and distorted octahedra and tetrahedra built here, each measure
against a value derived by hand; the domain of each measure; the hull;
the propagation of s.u.s against closed forms.

Run: /usr/bin/python3 -m unittest discover -s tools -p 'test_*.py'
"""

import math
import unittest

import numpy as np
from scipy.spatial import ConvexHull

from scxseries import polyhedra as P

NAN = math.nan
D2R = math.radians


def placed(ligands, seed=0):
    """The centre and the ligands (relative to it) turned by a random
    rotation and moved off the origin: no measure may depend on either."""
    rng = np.random.default_rng(seed)
    q, r = np.linalg.qr(rng.normal(size=(3, 3)))
    rot = q * np.sign(np.diag(r))
    shift = rng.normal(size=3) * 5
    return shift, np.asarray(ligands, dtype=float) @ rot.T + shift


def measured(ligands, seed=0):
    centre, lig = placed(ligands, seed)
    shape = P.Shape(centre, lig)
    return shape, P.measures(centre, lig, shape)


def octahedron(a, b, c):
    """Half-axes a, b, c along x, y, z."""
    return [[a, 0, 0], [-a, 0, 0], [0, b, 0], [0, -b, 0], [0, 0, c],
            [0, 0, -c]]


def twisted(tau, d=1.0):
    """An octahedron of six bonds d twisted by tau degrees about a
    threefold axis: the upper face at azimuths 0, 120, 240, the lower one
    at 180 + tau, 300 + tau, 60 + tau, both at the polar angle of the
    regular octahedron (tau = 60: the trigonal prism). Ligand k of the
    upper face is trans to ligand k + 3."""
    s, c = math.sqrt(2 / 3), math.sqrt(1 / 3)
    up = [[s * math.cos(D2R(120 * k)), s * math.sin(D2R(120 * k)), c]
          for k in range(3)]
    down = [[s * math.cos(D2R(120 * k + 180 + tau)),
             s * math.sin(D2R(120 * k + 180 + tau)), -c] for k in range(3)]
    return np.array(up + down) * d


def tetrahedron(a, c):
    """A D2d tetrahedron: (±a, 0, c), (0, ±a, -c); regular for a² = 2c²."""
    return [[a, 0, c], [-a, 0, c], [0, a, -c], [0, -a, -c]]


class MeasuresTest(unittest.TestCase):
    def check(self, got, expected):
        for name, value in expected.items():
            with self.subTest(name):
                if math.isnan(value):
                    self.assertTrue(math.isnan(got[name]), got[name])
                else:
                    self.assertAlmostEqual(got[name], value, places=9)

    def test_regular(self):
        d = 2.1
        zero = {"Delta": 0.0, "lambda": 1.0, "sigma2": 0.0}
        _, got = measured(octahedron(d, d, d))
        self.check(got, dict(zero, dmean=d, Vpoly=4 / 3 * d ** 3, Sigma=0.0,
                             Theta=0.0, zeta=0.0))
        _, got = measured(tetrahedron(d * math.sqrt(2 / 3),
                                      d * math.sqrt(1 / 3)))
        self.check(got, dict(zero, dmean=d, Vpoly=8 * math.sqrt(3) / 27
                             * d ** 3, Sigma=NAN, Theta=NAN, zeta=NAN))

    def test_tetragonal_octahedron(self):
        # four bonds a in a square, two bonds c: dmean = (4a + 2c)/6, the
        # volume 4/3 a² c, right angles. Seen along the normal of the face
        # (a, 0, 0), (0, a, 0), (0, 0, c), whose foot from the centre is
        # F = m/|m|², m = (1, 1, a/c)/a: the projected bonds are Pi - F and
        # -(Pj - F), so the six angles of the pair are 180° - α_ij twice,
        # α_ij the angles at F between the vertices, with cos α_12 =
        # -k²/(k² + 1), k = c/a, and α_13 = α_23 = 180° - α_12/2. The four
        # pairs are alike: Θ = 16 |α_12 - 120°|.
        a, c = 2.0, 2.4
        k = c / a
        dmean = (4 * a + 2 * c) / 6
        zeta = 4 * (dmean - a) + 2 * (c - dmean)
        l0 = (a * a * c) ** (1 / 3)
        alpha = math.degrees(math.acos(-k * k / (k * k + 1)))
        _, got = measured(octahedron(a, a, c))
        self.check(got, dict(dmean=dmean, zeta=zeta, Delta=zeta / 6 / dmean,
                             Vpoly=4 / 3 * a * a * c,
                             **{"lambda": (4 * a * a + 2 * c * c) / 6 / l0 ** 2},
                             sigma2=0.0, Sigma=0.0,
                             Theta=16 * abs(alpha - 120)))

    def test_trigonal_twist(self):
        # Six bonds d: Delta = zeta = 0. The hull of two parallel
        # triangles (circumradius s, height h apart, turned by psi from
        # eclipsed) is the prismatoid h/6 (A + A + 4 A_mid), A_mid a
        # quarter of the area of their Minkowski sum, 2A + 3√3 s² cos(60° -
        # psi): V = (√3/2) h s² (1 + cos(60° - psi)) = (2/3) d³ (1 + cos
        # tau), so l0³ = cos²(tau/2) d³ and <λ> = cos(tau/2)^(-4/3). The
        # cis angles: 90° within each face (six), and between the faces
        # cos φ = (2 cos(60° ∓ tau) - 1)/3, three of each.
        d, tau = 2.0, 20.0
        minus = math.degrees(math.acos((2 * math.cos(D2R(60 - tau)) - 1) / 3))
        plus = math.degrees(math.acos((2 * math.cos(D2R(60 + tau)) - 1) / 3))
        _, got = measured(twisted(tau, d))
        self.check(got, {"dmean": d, "Delta": 0.0, "zeta": 0.0,
                         "Vpoly": 2 / 3 * d ** 3 * (1 + math.cos(D2R(tau))),
                         "lambda": math.cos(D2R(tau / 2)) ** (-4 / 3),
                         "Sigma": 3 * (abs(90 - minus) + abs(90 - plus)),
                         "sigma2": 3 * ((minus - 90) ** 2 + (plus - 90) ** 2)
                         / 11})

    def test_twist_angles(self):
        # Along the threefold axis the six angles are 60° ∓ tau; the
        # regular octahedron has 60° everywhere. In the trigonal prism
        # the two triangles give 0° and 120° (deviations 6 x 60°). Each of
        # the three other pairs holds two faces that contain a vertical
        # edge (normals (-1, 0, 0) and (1, √3, 0)/2 for the pair of the
        # upper vertex at azimuth 120°): seen along their bisector the six
        # bonds project onto (h, z) = (-s/2, ±c) twice each and (s, ±c),
        # s = √(2/3), c = √(1/3), with the angles 0, 90, 90, 70.53, 0 and
        # 109.47° (deviations 240° in all): Θ = 360° + 3 x 240° = 1080°,
        # the largest.
        ligands = twisted(20.0)
        shape = P.Shape([0, 0, 0], ligands)
        groups = P.twist_angles([0, 0, 0], ligands, shape)
        axial = [g for g in groups if sorted(round(t, 9) for t in g)
                 == [40.0] * 3 + [80.0] * 3]
        self.assertEqual(len(axial), 1)
        for tau, theta in ((0.0, 0.0), (60.0, 1080.0)):
            with self.subTest(tau=tau):
                _, got = measured(twisted(tau, 1.9))
                self.assertAlmostEqual(got["Theta"], theta, places=6)
        thetas = [measured(twisted(t))[1]["Theta"] for t in (10, 30, 50)]
        self.assertEqual(thetas, sorted(thetas))
        self.assertLess(thetas[-1], 1080.0)

    def test_d2d_tetrahedron(self):
        # bonds d = √(a² + c²); two angles with cos = (c² - a²)/d² and
        # four with -c²/d²; V = 4/3 a² c.
        a, c = 1.8, 0.9
        d2 = a * a + c * c
        one = math.degrees(math.acos((c * c - a * a) / d2))
        two = math.degrees(math.acos(-c * c / d2))
        volume = 4 / 3 * a * a * c
        l0 = (volume / (8 * math.sqrt(3) / 27)) ** (1 / 3)
        _, got = measured(tetrahedron(a, c))
        self.check(got, {"dmean": math.sqrt(d2), "Delta": 0.0,
                         "Vpoly": volume, "lambda": d2 / l0 ** 2,
                         "sigma2": (2 * (one - P.TETRAHEDRAL) ** 2
                                    + 4 * (two - P.TETRAHEDRAL) ** 2) / 5,
                         "Sigma": NAN, "Theta": NAN, "zeta": NAN})

    def test_listed_distances_and_angles(self):
        # a CIF's values stand for those of the coordinates
        centre, lig = placed(octahedron(2, 2, 2))
        shape = P.Shape(centre, lig)
        angles = {(i, j): 90.0 for i in range(6) for j in range(i + 1, 6)}
        for pair in shape.trans:
            angles[pair] = 180.0
        angles[(0, 2)] = 95.0
        got = P.measures(centre, lig, shape, [2.0] * 5 + [2.6], angles)
        self.assertAlmostEqual(got["dmean"], 2.1)
        self.assertAlmostEqual(got["zeta"], 1.0)
        self.assertAlmostEqual(got["Sigma"], 5.0)
        self.assertAlmostEqual(got["Vpoly"], 4 / 3 * 8)


class DomainTest(unittest.TestCase):
    CASES = [
        # what, ligands, measures that apply, words of the reason
        ("square plane", [[2, 0, 0], [-2, 0, 0], [0, 2, 0], [0, -2, 0]],
         {"dmean", "Delta"}, "lie in one plane"),
        ("square pyramid", [[2, 0, 0], [-2, 0, 0], [0, 2, 0], [0, -2, 0],
                            [0, 0, 2.2]],
         {"dmean", "Delta", "Vpoly"}, "n = 5"),
        ("tetrahedron with the centre outside",
         [[1, 1, 1.5], [1, -1, 1.5], [-1, 1, 1.5], [0, 0, 3]],
         {"dmean", "Delta", "Vpoly"}, "not inside"),
        ("two", [[2, 0, 0], [-2, 0, 0]], {"dmean", "Delta"}, "n = 2"),
        ("one", [[2, 0, 0]], {"dmean"}, "n = 1"),
        ("none", np.zeros((0, 3)), set(), "no neighbours"),
        ("tetrahedron", tetrahedron(1.6, 1.1),
         {"dmean", "Delta", "Vpoly", "lambda", "sigma2"}, "n = 4"),
    ]

    def test_domains(self):
        for what, ligands, applies, reason in self.CASES:
            with self.subTest(what):
                shape, got = measured(ligands)
                self.assertEqual({m for m in P.MEASURES if shape.applies[m]},
                                 applies)
                self.assertEqual({m for m in P.MEASURES
                                  if math.isfinite(got[m])}, applies)
                self.assertIn(reason, shape.why)
        shape, _ = measured(octahedron(2, 2.1, 2.2))
        self.assertIsNone(shape.why)

    def test_square_pyramid_volume(self):
        _, got = measured([[2, 0, 0], [-2, 0, 0], [0, 2, 0], [0, -2, 0],
                           [0, 0, 2.2]])
        self.assertAlmostEqual(got["Vpoly"], 8 * 2.2 / 3)


class HullTest(unittest.TestCase):
    def test_against_qhull(self):
        rng = np.random.default_rng(3)
        for k in (4, 6, 9, 14):
            with self.subTest(k=k):
                points = rng.normal(size=(k, 3))
                faces = P.hull_faces(points)
                self.assertAlmostEqual(P.hull_volume(points, faces),
                                       ConvexHull(points).volume, places=9)

    def test_faces_of_a_prism(self):
        # two triangles and three rectangles, each rectangle one face
        prism = twisted(60.0)
        faces = P.hull_faces(prism)
        self.assertEqual(sorted(len(f) for f in faces), [3, 3, 4, 4, 4])
        flat = np.c_[prism[:, :2], np.zeros(6)]
        self.assertIsNone(P.hull_faces(flat))


class PropagationTest(unittest.TestCase):
    def test_closed_forms(self):
        # Cubic cell a = 10 Å: fractional s.u.s s give Cartesian ones 10 s.
        m = np.eye(3) * 10.0
        p0, p1 = np.array([0.0, 0, 0]), np.array([2.0, 0.3, -0.4])

        def distance(p):
            return [np.linalg.norm(p[1] - p[0])]

        # two independent isotropic atoms: sqrt(σ1² + σ2²)
        got = P.propagated_sus(distance, [p0, p1], [(0, m), (1, m)],
                               [[3e-4] * 3, [4e-4] * 3])
        self.assertAlmostEqual(got[0], 0.005, places=12)
        # an atom and its image through an inversion centre at the origin
        # move together: the distance 2|x| has twice the s.u. of one
        got = P.propagated_sus(distance, [p1, -p1], [(0, m), (0, -m)],
                               [[3e-4] * 3])
        self.assertAlmostEqual(got[0], 0.006, places=12)
        # an exact coordinate adds nothing; an unknown one makes it NaN
        got = P.propagated_sus(distance, [p0, p1], [(0, m), (1, m)],
                               [[0.0] * 3, [4e-4] * 3])
        self.assertAlmostEqual(got[0], 0.004, places=12)
        got = P.propagated_sus(distance, [p0, p1], [(0, m), (1, m)],
                               [[NAN] * 3, [4e-4] * 3])
        self.assertTrue(math.isnan(got[0]))

    def test_mean_distance_on_an_inversion_centre(self):
        # The centre fixed on the inversion centre, three ligands each
        # with its image: d̄ = (d1 + d2 + d3)/3, so s.u.(d̄) =
        # sqrt(Σσ_i²)/3, not the sqrt(Σ 2σ_i²)/6 of six independent bonds.
        ligands = np.array([[2.0, 0.1, 0], [0, 2.1, 0.05], [0.1, 0, 2.2]])
        points = np.vstack([[0, 0, 0], ligands, -ligands])
        centre_shape = P.Shape(points[0], points[1:])
        sigma = np.array([2e-4, 3e-4, 4e-4])
        m = np.eye(3) * 10.0

        def function(p):
            got = P.measures(p[0], p[1:], centre_shape)
            return [got["dmean"]]

        links = [(0, m)] + [(1 + i, m) for i in range(3)] \
            + [(1 + i, -m) for i in range(3)]
        got = P.propagated_sus(function, points, links,
                               [[0.0] * 3] + [[s] * 3 for s in sigma])
        self.assertAlmostEqual(got[0], math.sqrt(np.sum((10 * sigma) ** 2))
                               / 3, places=10)


if __name__ == "__main__":
    unittest.main()
