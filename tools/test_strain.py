"""Tests of scxseries.strain: strains from metric tensors, principal axes in
crystal coordinates, following axes, the web service's conventions.

Run: /usr/bin/python3 -m unittest discover -s tools
"""

import math
import unittest

import numpy as np

from scxseries import strain as st


def rotation(seed):
    """A random proper rotation."""
    q, r = np.linalg.qr(np.random.default_rng(seed).normal(size=(3, 3)))
    q = q * np.sign(np.diag(r))
    return q if np.linalg.det(q) > 0 else -q


def vectors_by_construction(cell):
    """Cell vectors (columns) built by hand, c along z and b in the y-z
    plane: c = (0, 0, c), b = (0, b sin(alpha), b cos(alpha)), a with its z
    and y components from a.c and a.b, x from |a|."""
    a, b, c = cell[:3]
    al, be, ga = np.radians(cell[3:])
    az = a * math.cos(be)
    ay = (a * b * math.cos(ga) - az * b * math.cos(al)) / (b * math.sin(al))
    ax = math.sqrt(a * a - ay * ay - az * az)
    return np.array([[ax, 0, 0],
                     [ay, b * math.sin(al), 0],
                     [az, b * math.cos(al), c]])


# (reference cell, deformed cell): triclinic, monoclinic, orthorhombic.
CELL_PAIRS = [
    ([7.1, 8.3, 9.2, 81.0, 97.0, 104.0], [7.13, 8.29, 9.31, 80.6, 97.9, 103.2]),
    ([7.6113, 9.9494, 16.4236, 90, 102.074, 90],
     [7.6277, 9.9655, 16.4709, 90, 102.272, 90]),
    ([5.0, 6.0, 7.0, 90, 90, 90], [5.05, 5.97, 7.02, 90, 90, 90]),
]


class FrameIndependenceTest(unittest.TestCase):
    def reference_route(self, l0, l, kind):
        """E from F = L L0^-1 in whatever frame L0 and L are written in;
        principal values and axes in crystal coordinates of the reference."""
        f = l @ np.linalg.inv(l0)
        c = f.T @ f
        e = st.strain_of(c[None], kind)[0]
        w, v = np.linalg.eigh(e)
        return w, st.crystal_direction(v, l0)

    def test_any_frame_gives_the_same_principal_values_and_axes(self):
        for ref, cell in CELL_PAIRS:
            for kind in st.STRAINS:
                e = st.strain(cell, ref, kind)[0]
                w, v = st.principal(e)
                uvw = st.crystal_direction(v, st.basis(st.metric(ref)[0]))
                l0, l = (vectors_by_construction(np.array(x, float))
                         for x in (ref, cell))
                frames = [("by construction", l0, l)]
                for seed in (1, 2):
                    r = rotation(seed)
                    frames.append(("rotated %d" % seed, r @ l0, r @ l))
                frames.append(("web service M", np.linalg.inv(st.pascal_m(ref)[0]),
                               np.linalg.inv(st.pascal_m(cell)[0])))
                for name, fl0, fl in frames:
                    with self.subTest(cell=cell, kind=kind, frame=name):
                        w2, uvw2 = self.reference_route(fl0, fl, kind)
                        np.testing.assert_allclose(w2, w, atol=1e-12)
                        np.testing.assert_allclose(uvw2, uvw, atol=1e-9)


class KnownStrainTest(unittest.TestCase):
    def test_stretch_along_a(self):
        ref = [5.0, 6.0, 7.0, 90, 90, 90]
        cell = [5.1, 6.0, 7.0, 90, 90, 90]
        lam = 5.1 / 5.0
        for kind, expected in ((st.LAGRANGIAN, (lam * lam - 1) / 2),
                               (st.HENCKY, math.log(lam))):
            with self.subTest(kind=kind):
                w, v = st.principal(st.strain(cell, ref, kind)[0])
                np.testing.assert_allclose(w, [0, 0, expected], atol=1e-15)
                uvw = st.crystal_direction(v, st.basis(st.metric(ref)[0]))
                np.testing.assert_allclose(uvw[:, 2], [1, 0, 0], atol=1e-12)

    def test_shear_of_beta_shortens_a_plus_c(self):
        # A unit cube whose beta opens to 95 degrees: L0 = I, so C = G and
        # E = (G - I)/2 with E13 = cos(beta)/2 < 0. The diagonal a + c
        # shortens (-|cos beta|/2), a - c lengthens, b stays.
        ref = [1, 1, 1, 90, 90, 90]
        cell = [1, 1, 1, 90, 95, 90]
        h = math.cos(math.radians(95)) / 2
        w, v = st.principal(st.strain(cell, ref)[0])
        np.testing.assert_allclose(w, [h, 0, -h], atol=1e-15)
        uvw = st.crystal_direction(v, np.eye(3))
        s = 1 / math.sqrt(2)
        np.testing.assert_allclose(uvw.T, [[s, 0, s], [0, 1, 0], [s, 0, -s]],
                                   atol=1e-12)
        np.testing.assert_allclose(
            st.angles_to_axes(uvw, np.eye(3)),
            [[45, 90, 45], [90, 0, 90], [45, 90, 135]], atol=1e-9)

    def test_metric_against_vectors(self):
        for ref, _ in CELL_PAIRS:
            l = vectors_by_construction(np.array(ref, float))
            np.testing.assert_allclose(st.metric(ref)[0], l.T @ l, atol=1e-12)
            np.testing.assert_allclose(
                st.basis(st.metric(ref))[0].T @ st.basis(st.metric(ref))[0],
                l.T @ l, atol=1e-12)

    def test_components_round_trip(self):
        t = np.array([[1, 6, 5], [6, 2, 4], [5, 4, 3]], float)
        np.testing.assert_array_equal(st.components(t), [1, 2, 3, 4, 5, 6])
        np.testing.assert_array_equal(st.tensor(st.components(t)), t)

    def test_direction_sign_and_scale(self):
        cases = [([2, 0, 0], [1, 0, 0]), ([0, -3, 1], [0, 1, -1 / 3]),
                 ([-1, 2, -3], [1 / 3, -2 / 3, 1])]
        for given, expected in cases:
            with self.subTest(given=given):
                got = st.normalise_direction(np.array(given, float)[:, None])
                e = np.array(expected) / np.linalg.norm(expected)
                np.testing.assert_allclose(got[:, 0], e)


class WebServiceConventionTest(unittest.TestCase):
    def test_m_inverts_the_cell_vectors(self):
        # M maps Cartesian to fractional: M^-1 holds a, b, c as columns with
        # c along z and b in the y-z plane, and the first row of M (a*) is
        # along x.
        for ref, cell in CELL_PAIRS:
            for x in (ref, cell):
                with self.subTest(cell=x):
                    m = st.pascal_m(x)[0]
                    np.testing.assert_allclose(
                        m @ vectors_by_construction(np.array(x, float)),
                        np.eye(3), atol=1e-12)

    def test_strain_of_an_orthorhombic_stretch(self):
        # M = diag(1/a, 1/b, 1/c): e = 1 - a0/a, epsilon = e + e^2/2.
        ref = [5.0, 6.0, 7.0, 90, 90, 90]
        cell = [5.1, 5.9, 7.0, 90, 90, 90]
        e = 1 - np.array([5.0 / 5.1, 6.0 / 5.9, 1.0])
        np.testing.assert_allclose(st.pascal_strain(cell, ref)[0],
                                   np.diag(e + e * e / 2), atol=1e-15)

    def test_strain_by_hand_for_a_triclinic_pair(self):
        ref, cell = CELL_PAIRS[0]
        m0 = np.linalg.inv(vectors_by_construction(np.array(ref, float)))
        mn = np.linalg.inv(vectors_by_construction(np.array(cell, float)))
        e = np.eye(3) - np.linalg.inv(m0) @ mn
        eps = (e + e.T + e @ e.T) / 2
        np.testing.assert_allclose(st.pascal_strain(cell, ref)[0], eps,
                                   atol=1e-14)


class FollowTest(unittest.TestCase):
    def series(self):
        """Two principal values crossing (row 3) while the axes turn
        slowly about z; the third stays on z."""
        values, vectors = [], []
        for i, t in enumerate(np.linspace(0, 1, 7)):
            phi = math.radians(20 * t)
            r = np.array([[math.cos(phi), -math.sin(phi), 0],
                          [math.sin(phi), math.cos(phi), 0], [0, 0, 1]])
            w = np.array([1 - t, t, 5.0])
            w_sorted, v_sorted = st.principal(r @ np.diag(w) @ r.T)
            values.append(w_sorted)
            vectors.append(v_sorted)
        return np.array(values), np.array(vectors)

    def test_crossing_values_stay_on_their_axes(self):
        values, vectors = self.series()
        t = np.linspace(0, 1, 7)
        for against in (st.FOLLOW_FIXED, st.FOLLOW_PREVIOUS):
            with self.subTest(against=against):
                w, v = st.follow(values, vectors, anchor=1, against=against)
                np.testing.assert_allclose(w[:, 0], t, atol=1e-12)
                np.testing.assert_allclose(w[:, 1], 1 - t, atol=1e-12)
                np.testing.assert_allclose(w[:, 2], 5, atol=1e-12)
                # No flips: each followed axis agrees with its neighbour.
                dots = np.einsum("nij,nij->nj", v[1:], v[:-1])
                self.assertTrue(np.all(dots > 0.9), dots)

    def test_fixed_loses_an_axis_turned_past_45_degrees_previous_does_not(self):
        # Axes turning by 15 degrees a row: against the anchor row the
        # permutation swaps once the turn exceeds 45 degrees; row to row it
        # keeps following.
        values, vectors = [], []
        for i in range(6):
            phi = math.radians(15 * i)
            r = np.array([[math.cos(phi), -math.sin(phi), 0],
                          [math.sin(phi), math.cos(phi), 0], [0, 0, 1]])
            values.append([1.0, 2.0, 3.0])
            vectors.append(r)
        w, _ = st.follow(values, vectors, 0, st.FOLLOW_PREVIOUS)
        np.testing.assert_array_equal(w, [[1, 2, 3]] * 6)
        w, _ = st.follow(values, vectors, 0, st.FOLLOW_FIXED)
        np.testing.assert_array_equal(w[4], [2, 1, 3])


class PropagationTest(unittest.TestCase):
    def test_su_of_a_stretch_against_the_derivative(self):
        # E11 = (a^2/a0^2 - 1)/2: s.u. = a s.u.(a)/a0^2; Hencky ln(a/a0):
        # s.u.(a)/a.
        ref = [5.0, 6.0, 7.0, 90, 90, 90]
        cell = np.array([[5.1, 6.0, 7.0, 90, 90, 90]])
        su = np.array([[0.002, 0, 0, 0, 0, 0]])
        for kind, expected in ((st.LAGRANGIAN, 5.1 * 0.002 / 25),
                               (st.HENCKY, 0.002 / 5.1)):
            with self.subTest(kind=kind):
                cov = st.strain_covariance(cell, su, ref, kind)[0]
                self.assertAlmostEqual(math.sqrt(cov[0, 0]), expected,
                                       delta=expected * 1e-7)
                np.testing.assert_allclose(np.delete(np.delete(cov, 0, 0), 0, 1),
                                           0, atol=1e-20)

    def test_su_of_beta_reaches_the_shear(self):
        # Cube with beta = 90 + d: E13 = cos(beta)/2, dE13/dbeta =
        # -sin(beta)/2 per radian.
        ref = [1, 1, 1, 90, 90, 90]
        su = np.radians(0.01)
        cov = st.strain_covariance([1, 1, 1, 90, 95, 90],
                                   [0, 0, 0, 0, 0.01, 0], ref)[0]
        self.assertAlmostEqual(math.sqrt(cov[4, 4]),
                               math.sin(math.radians(95)) / 2 * su,
                               delta=1e-12)

    def test_eigenvalue_su(self):
        # Diagonal tensor, independent components: each eigenvalue carries
        # its component's s.u.; a rotated tensor carries the same.
        cov = np.diag([1.0, 4.0, 9.0, 0, 0, 0])
        np.testing.assert_allclose(st.eigenvalue_su(np.eye(3), cov), [1, 2, 3])
        # E12 (one parameter for two elements) of s.u. s moves the
        # eigenvalue of (1, 1, 0)/sqrt(2) by s.
        s = 1 / math.sqrt(2)
        v = np.array([[s, -s, 0], [s, s, 0], [0, 0, 1]])
        np.testing.assert_allclose(
            st.eigenvalue_su(v, np.diag([0, 0, 0, 0, 0, 0.25])),
            [0.5, 0.5, 0])


class RateOfDeformationTest(unittest.TestCase):
    """D = U^-1 (dE/dx) U^-1 with U = (I + 2E)^(1/2): along a principal
    stretch l = l0 sqrt(1 + 2e), so (1/l)(dl/dx) = e'/(1 + 2e)."""

    def strains(self):
        e = np.diag([0.004, -0.002, 0.011])
        e_dot = np.diag([2e-5, -1e-6, 4e-5])
        r = rotation(3)
        # (e, e_dot, expected D): along the axes, the same turned, and a
        # rate not coaxial with the strain.
        general = r @ np.diag([0.003, 0.006, 0.009]) @ r.T
        u_inv = r @ np.diag(1 / np.sqrt([1.006, 1.012, 1.018])) @ r.T
        shear = np.array([[1e-5, 3e-6, 0], [3e-6, 2e-5, -4e-6],
                          [0, -4e-6, 5e-6]])
        d = np.diag(np.diag(e_dot) / (1 + 2 * np.diag(e)))
        return [("principal", e, e_dot, d),
                ("rotated", r @ e @ r.T, r @ e_dot @ r.T, r @ d @ r.T),
                ("general", general, shear, u_inv @ shear @ u_inv)]

    def test_closed_forms(self):
        for name, e, e_dot, d in self.strains():
            with self.subTest(name):
                np.testing.assert_allclose(st.rate_of_deformation(e, e_dot),
                                           d, rtol=0, atol=1e-18)
                # The trace is (1/V)(dV/dx), V ~ sqrt(det(I + 2E)).
                c = np.eye(3) + 2 * e
                self.assertAlmostEqual(
                    np.trace(d), np.trace(np.linalg.solve(c, e_dot)),
                    delta=1e-18)

    def test_jacobian_against_differences(self):
        for name, e, e_dot, _ in self.strains():
            by_e, by_e_dot = st.rate_of_deformation_jacobian(e, e_dot)
            h = 1e-6
            for k in range(6):
                step = st.tensor(np.eye(6)[k]) * h
                for which, got in (("e", by_e), ("e_dot", by_e_dot)):
                    with self.subTest(name, which=which, component=k):
                        if which == "e":
                            up = st.rate_of_deformation(e + step, e_dot)
                            down = st.rate_of_deformation(e - step, e_dot)
                        else:
                            up = st.rate_of_deformation(e, e_dot + step)
                            down = st.rate_of_deformation(e, e_dot - step)
                        np.testing.assert_allclose(
                            got[:, k], st.components(up - down) / (2 * h),
                            rtol=0, atol=1e-13)


if __name__ == "__main__":
    unittest.main()
