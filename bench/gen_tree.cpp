// Writes a tree of N generated datasets as a diffractometer suite lays them
// out, for timing the commands on something that looks like a lab's data:
//
//   TOP/<dataset>/<dataset>.run .par .ini .sum ... and sub-folders
//   TOP/<dataset>/struct/tmp/<dataset>.cif (30-60 KB) .ins .res .lst .p4p
//                           .cif_od, a large .hkl for some
//
// The CIF holds its items in the order the suite writes them: the cell
// items about 2 KB in, the R(int) item about 4 KB in (always on line
// kRintLine), long atom and reflection loops after. Some CIFs have CR LF
// line ends; the .hkl, .lst and .cif_od files are hard links to one file
// each. A few
// datasets have no CIF, one has no struct folder; the top
// directory also holds two plain files and a link to a dataset.
//
// Everything follows from the seed: the same N and seed give the same
// bytes. Usage: gen_tree TOP N [SEED]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Line of the CIF that holds _diffrn_reflns_av_R_equivalents; run.sh picks
// it with the line command.
constexpr int kRintLine = 95;

struct Rng {
    uint64_t s;
    uint64_t next() {  // splitmix64
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    int range(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<uint64_t>(hi - lo + 1)); }
    double uniform(double lo, double hi) { return lo + (hi - lo) * static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "gen_tree: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

void mkdirOrDie(const std::string& p) {
    if (::mkdir(p.c_str(), 0777) != 0 && errno != EEXIST) die("mkdir " + p);
}

void writeFile(const std::string& p, const std::string& data) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) die("open " + p);
    const char* d = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, d, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            die("write " + p);
        }
        d += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
}

void add(std::string& s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void add(std::string& s, const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    s.append(buf, static_cast<size_t>(n));
}

// A measured value as a CIF writes it: digits and the uncertainty in units
// of the last digit, e.g. 13.9241(7).
std::string measured(Rng& r, double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f(%d)", decimals, v, r.range(1, 19));
    return buf;
}

const char* const kElements[] = {"C", "H", "N", "O", "S", "Cl", "Cu", "Zn", "P", "F"};

std::string cif(Rng& r, const std::string& name, bool crlf) {
    std::string s;
    // Header: lines 1-60, about 2.7 KB.
    add(s, "data_%s\n", name.c_str());
    add(s, "_audit_creation_date              2024-%02d-%02d\n", r.range(1, 12), r.range(1, 28));
    add(s, "_audit_creation_method            'generated for timing'\n");
    add(s, "_chemical_name_systematic         ?\n");
    add(s, "_chemical_name_common             ?\n");
    add(s, "_chemical_melting_point           ?\n");
    add(s, "_chemical_formula_moiety          'C%d H%d N%d O%d'\n", r.range(5, 60), r.range(5, 80), r.range(0, 8), r.range(0, 12));
    add(s, "_chemical_formula_sum             'C%d H%d N%d O%d'\n", r.range(5, 60), r.range(5, 80), r.range(0, 8), r.range(0, 12));
    add(s, "_chemical_formula_weight          %.2f\n", r.uniform(150, 1500));
    add(s, "loop_\n_atom_type_symbol\n_atom_type_description\n_atom_type_scat_dispersion_real\n"
           "_atom_type_scat_dispersion_imag\n_atom_type_scat_source\n");
    for (int i = 0; i < 6; ++i) {
        add(s, " %-3s %-3s %8.4f %8.4f 'International Tables Vol C Tables 4.2.6.8 and 6.1.1.4'\n", kElements[i],
            kElements[i], r.uniform(0, 0.5), r.uniform(0, 1));
    }
    static const char* const kPre[] = {
        "_space_group_crystal_system       monoclinic", "_space_group_IT_number           14",
        "_space_group_name_H-M_alt         'P 1 21/c 1'", "_space_group_name_Hall           '-P 2ybc'",
        "loop_", "_space_group_symop_operation_xyz", " 'x, y, z'", " '-x, y+1/2, -z+1/2'", " '-x, -y, -z'",
        " 'x, -y-1/2, z-1/2'", "_symmetry_cell_setting             monoclinic",
        "_symmetry_space_group_name_H-M    'P 1 21/c 1'", "_exptl_special_details",
        ";", " ? ", ";", "_computing_data_collection        'CrysAlis (data collection)'",
        "_computing_cell_refinement        'CrysAlis (cell refinement)'",
        "_computing_data_reduction         'CrysAlis (data reduction)'",
        "_computing_structure_solution     'SHELXT'", "_computing_structure_refinement   'SHELXL'",
        "_computing_molecular_graphics     ?", "_computing_publication_material   ?",
        "_diffrn_measurement_details", ";", "List of Runs (angles in degrees, time in seconds):",
        "  # Type    Start    End  Width  t~exp~   \\w     \\q     \\k     \\f   Frames",
    };
    for (const char* l : kPre) add(s, "%s\n", l);
    for (int i = 0; i < 11; ++i) {
        add(s, "  %d  \\w   %7.2f %7.2f   0.50    %5.2f    --  %6.2f %6.2f %6.2f  %4d\n", i + 1, r.uniform(-90, 0),
            r.uniform(0, 90), r.uniform(1, 20), r.uniform(-40, 40), r.uniform(-99, 99), r.uniform(-180, 180),
            r.range(50, 200));
    }
    add(s, ";\n");
    // Cell: lines 61-74.
    double a = r.uniform(5, 30), b = r.uniform(5, 30), c = r.uniform(5, 30);
    double beta = r.uniform(90, 120);
    add(s, "_cell_length_a                    %s\n", measured(r, a, 4).c_str());
    add(s, "_cell_length_b                    %s\n", measured(r, b, 4).c_str());
    add(s, "_cell_length_c                    %s\n", measured(r, c, 4).c_str());
    add(s, "_cell_angle_alpha                 90\n");
    add(s, "_cell_angle_beta                  %s\n", measured(r, beta, 3).c_str());
    add(s, "_cell_angle_gamma                 90\n");
    add(s, "_cell_volume                      %s\n", measured(r, a * b * c * 0.95, 2).c_str());
    add(s, "_cell_formula_units_Z             4\n");
    add(s, "_cell_measurement_reflns_used     %d\n", r.range(1000, 30000));
    add(s, "_cell_measurement_temperature     100.0(2)\n");
    add(s, "_cell_measurement_theta_max       %.4f\n", r.uniform(25, 80));
    add(s, "_cell_measurement_theta_min       %.4f\n", r.uniform(2, 4));
    add(s, "_shelx_estimated_absorpt_T_max    %.3f\n", r.uniform(0.8, 1));
    add(s, "_shelx_estimated_absorpt_T_min    %.3f\n", r.uniform(0.5, 0.8));
    // Crystal and measurement: lines 75-94, up to about 4 KB.
    static const char* const kMid[] = {
        "_exptl_absorpt_correction_type    multi-scan", "_exptl_absorpt_process_details",
        ";", "CrysAlis (Rigaku Oxford Diffraction)", "Empirical absorption correction using spherical harmonics,",
        " implemented in SCALE3 ABSPACK scaling algorithm.", ";", "_exptl_crystal_colour             colourless",
        "_exptl_crystal_description        block", "_exptl_crystal_F_000              1224",
        "_diffrn_ambient_temperature       100.0(2)", "_diffrn_detector                 'Hybrid Pixel Array Detector'",
        "_diffrn_measured_fraction_theta_full 0.998", "_diffrn_measured_fraction_theta_max 0.987",
        "_diffrn_measurement_device_type   'XtaLAB Synergy'", "_diffrn_radiation_monochromator   mirror",
        "_diffrn_radiation_type            CuK\\a", "_diffrn_radiation_wavelength      1.54184",
        "_diffrn_reflns_Laue_measured_fraction_full 0.998", "_diffrn_reflns_number            ",
    };
    for (const char* l : kMid) add(s, "%s\n", l);
    s.pop_back();
    add(s, "%d\n", r.range(5000, 90000));
    // Line kRintLine.
    if (static_cast<int>(std::count(s.begin(), s.end(), '\n')) + 1 != kRintLine) {
        std::fprintf(stderr, "gen_tree: the R(int) item is not on line %d\n", kRintLine);
        std::exit(1);
    }
    add(s, "_diffrn_reflns_av_R_equivalents   %.4f\n", r.uniform(0.01, 0.12));
    add(s, "_diffrn_reflns_av_unetI/netI      %.4f\n", r.uniform(0.01, 0.1));
    add(s, "_diffrn_reflns_limit_h_max        %d\n", r.range(5, 30));
    add(s, "_diffrn_reflns_limit_h_min        %d\n", -r.range(5, 30));
    // Atoms and reflections fill the file to 30-60 KB.
    size_t target = static_cast<size_t>(r.range(30 * 1024, 60 * 1024));
    add(s, "loop_\n_atom_site_label\n_atom_site_type_symbol\n_atom_site_fract_x\n_atom_site_fract_y\n"
           "_atom_site_fract_z\n_atom_site_U_iso_or_equiv\n_atom_site_adp_type\n_atom_site_occupancy\n");
    int atoms = r.range(20, 120);
    for (int i = 0; i < atoms; ++i) {
        const char* e = kElements[r.range(0, 9)];
        add(s, "%s%d %s %.5f(%d) %.5f(%d) %.5f(%d) %.4f(%d) Uani 1 1 d . . .\n", e, i + 1, e, r.uniform(0, 1),
            r.range(1, 30), r.uniform(0, 1), r.range(1, 30), r.uniform(0, 1), r.range(1, 30), r.uniform(0.01, 0.1),
            r.range(1, 9));
    }
    add(s, "loop_\n_refln_index_h\n_refln_index_k\n_refln_index_l\n_refln_F_squared_calc\n"
           "_refln_F_squared_meas\n_refln_F_squared_sigma\n_refln_observed_status\n");
    while (s.size() < target) {
        add(s, "%4d %4d %4d %10.2f %10.2f %8.2f o\n", r.range(-20, 20), r.range(-20, 20), r.range(-20, 20),
            r.uniform(0, 9999), r.uniform(0, 9999), r.uniform(0, 99));
    }
    if (!crlf) return s;
    std::string t;
    t.reserve(s.size() * 2);
    for (char ch : s) {
        if (ch == '\n') t += '\r';
        t += ch;
    }
    return t;
}

// Filler text of about n bytes, in lines.
std::string filler(Rng& r, size_t n, const char* tag) {
    std::string s;
    s.reserve(n + 100);
    while (s.size() < n) add(s, "%s %6d %10.4f %10.4f %10.4f\n", tag, r.range(0, 99999), r.uniform(-9, 9), r.uniform(-9, 9), r.uniform(-9, 9));
    return s;
}

// Files that no command reads are one file under many names (hard links),
// so that writing the tree stays fast: the first is written, the others
// link to it. Never the files that shelx writes (.ins, .res).
void shared(const std::string& path, const std::string& data, std::string& first) {
    if (first.empty()) {
        writeFile(path, data);
        first = path;
    } else if (::link(first.c_str(), path.c_str()) != 0) {
        die("link " + path);
    }
}

const char* const kPrefixes[] = {"EP", "KA-", "mof_", "Cu2", "JS"};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: gen_tree TOP N [SEED]\n");
        return 2;
    }
    std::string top = argv[1];
    long n = std::strtol(argv[2], nullptr, 10);
    uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
    mkdirOrDie(top);

    // The large reflection file, the listing and the CIF of the suite, the
    // same in every dataset.
    Rng hr{seed * 7919};
    std::string hkl = filler(hr, 600 * 1024, "   ");
    std::string lst = filler(hr, 30000, "LST");
    std::string od = filler(hr, 3000, "OD ");

    std::string first, firstHkl, firstOd, firstLst;
    for (long i = 0; i < n; ++i) {
        Rng r{seed ^ (static_cast<uint64_t>(i) * 0x2545F4914F6CDD1Dull)};
        char nb[64];
        std::snprintf(nb, sizeof nb, "%s%05ld", kPrefixes[r.range(0, 4)], i);
        std::string name = nb;
        if (first.empty()) first = name;
        std::string d = top + "/" + name;
        mkdirOrDie(d);
        // The experiment's own files and folders, about 13 entries.
        writeFile(d + "/" + name + ".run", filler(r, 600, "RUN"));
        if (i % 7 == 3) writeFile(d + "/" + name + "_pre.run", filler(r, 300, "RUN"));
        writeFile(d + "/" + name + ".par", filler(r, 6000, "PAR"));
        writeFile(d + "/" + name + "_cracker.par", filler(r, 1500, "PAR"));
        writeFile(d + "/" + name + ".ini", filler(r, 400, "INI"));
        writeFile(d + "/" + name + ".sum", filler(r, 2500, "SUM"));
        writeFile(d + "/" + name + ".rrp", filler(r, 800, "RRP"));
        writeFile(d + "/" + name + "_pattern.xml", filler(r, 1200, "<p>"));
        writeFile(d + "/" + name + ".dat", filler(r, 300, "DAT"));
        for (const char* sub : {"frames", "log", "expinfo", "plots_red"}) mkdirOrDie(d + "/" + sub);
        writeFile(d + "/log/" + name + ".log", filler(r, 1000, "LOG"));
        if (i % 100 == 42) continue;  // no struct folder at all
        mkdirOrDie(d + "/struct");
        std::string t = d + "/struct/tmp";
        mkdirOrDie(t);
        writeFile(t + "/" + name + ".p4p", filler(r, 700, "P4P"));
        if (i % 4 == 1) shared(t + "/" + name + ".hkl", hkl, firstHkl);
        if (i % 40 == 17) continue;  // integrated, but no CIF yet
        writeFile(t + "/" + name + ".cif", cif(r, name, i % 5 == 2));
        shared(t + "/" + name + ".cif_od", od, firstOd);
        writeFile(t + "/" + name + ".ins", filler(r, 9000, "INS"));
        writeFile(t + "/" + name + ".res", filler(r, 10000, "RES"));
        shared(t + "/" + name + ".lst", lst, firstLst);
    }
    writeFile(top + "/notes.txt", "Datasets of the group, generated.\n");
    writeFile(top + "/summary.csv", "name,a,b,c\n");
    if (!first.empty() && ::symlink(first.c_str(), (top + "/latest").c_str()) != 0 && errno != EEXIST) die("symlink");
    std::printf("%d\n", kRintLine);
    return 0;
}
