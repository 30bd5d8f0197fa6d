#!/usr/bin/env bash
# `make platforms`: the same bits wherever users build the package.
#
# The weights module is built as R builds it here (x86-64, `R CMD config CXX`
# with R's CXXFLAGS, CXXPICFLAGS and CPPFLAGS) and as users elsewhere do:
# GCC and clang with -march=haswell (FMA, as -march=native gives), clang,
# the two-lane kernel alone, and AArch64 with GCC and with clang, run under
# qemu-user (and without NEON, for the plain C++ pair that processors with
# none of the vector sets here run). Each is linked into the check program (check.cpp), and every
# entry of its table of cases is compared with the x86-64 build and with the
# check program's own scalar weights. On a processor with AVX2, every x86-64
# build but the two-lane ones must run the four-lane kernel, which gdb sees
# (a breakpoint on its functions is hit). Then the test suite runs against the
# whole package built with clang, with -march=haswell, and with the current
# CRAN releases of Rcpp and RcppArmadillo, and the Windows build of the module
# (MinGW-w64 GCC) is checked for 256-bit code. Everything goes to
# build/platforms; the exit status is non-zero when anything differs or fails.
set -uo pipefail
cd "$(dirname "$0")/../.."
start=$SECONDS
out=build/platforms
here=tools/platforms
cran_lib=$PWD/$out/cran-lib
# A fresh start, but for CRAN's packages, which are kept while current.
mkdir -p "$out"
find "$out" -mindepth 1 -maxdepth 1 ! -name cran-lib -exec rm -rf {} +

# ---- Tools: Debian's cross compilers, qemu-user, clang and gdb --------------

need=()
command -v aarch64-linux-gnu-g++ >/dev/null || need+=(g++-aarch64-linux-gnu)
command -v qemu-aarch64-static >/dev/null || need+=(qemu-user-static)
command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64-posix)
command -v clang++-14 >/dev/null || need+=(clang-14)
command -v gdb >/dev/null || need+=(gdb)
if ((${#need[@]})); then
    if [[ "$(id -u)" != 0 ]]; then
        echo "platforms: needs ${need[*]} (Debian packages; run as root to install them)" >&2
        exit 1
    fi
    apt-get update -qq &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" ||
        exit 1
fi

# FMA builds run only where the processor has AVX2 and FMA; the four-lane
# kernel only where it has AVX2.
avx2=1
grep -qw avx2 /proc/cpuinfo || avx2=0
haswell=$avx2
grep -qw fma /proc/cpuinfo || haswell=0

jobs=$(nproc)
read -r -a rcxx <<< "$(R CMD config CXX)"
std=${rcxx[*]:1}
rflags="$(R CMD config CXXFLAGS) $(R CMD config CXXPICFLAGS) $(R CMD config CPPFLAGS)"
include() { Rscript -e "cat(system.file('include', package = '$1'))"; }
includes="$(R CMD config --cppflags) -I$(include Rcpp) -I$(include RcppArmadillo) -Isrc"

# ---- The current CRAN Rcpp and RcppArmadillo, in the background ----------------

mkdir -p "$cran_lib"
R_LIBS=$cran_lib:${R_LIBS:-} MAKEFLAGS=-j$jobs Rscript -e '
    lib <- commandArgs(TRUE)[1]
    pkgs <- c("Rcpp", "RcppArmadillo")
    repos <- getOption("repos")
    current <- vapply(available.packages(repos = repos)[pkgs, "Version"],
                      function(v) format(package_version(v)), "")
    have <- vapply(pkgs, function(p) tryCatch(format(packageVersion(p, lib.loc = lib)),
                                              error = function(e) ""), "")
    if (any(have != current)) install.packages(pkgs, lib = lib, repos = repos, Ncpus = 2)
    for (p in pkgs) cat(sprintf("CRAN %s %s\n", p, packageVersion(p, lib.loc = lib)))' "$cran_lib" \
    > "$out/cran-lib.log" 2>&1 &
cran_pid=$!

# ---- The check program for every build ------------------------------------------

# name | compiler | flags beyond R's
targets=(
    "x86-64-gcc|${rcxx[0]}|"
    "x86-64-gcc-two-lane|${rcxx[0]}|-DQUORVEX_NO_AVX2"
    "x86-64-gcc-haswell|${rcxx[0]}|-march=haswell"
    "x86-64-gcc-haswell-two-lane|${rcxx[0]}|-march=haswell -DQUORVEX_NO_AVX2"
    "x86-64-clang|clang++-14|"
    "x86-64-clang-haswell|clang++-14|-march=haswell"
    "aarch64-gcc|aarch64-linux-gnu-g++|"
    "aarch64-gcc-portable-pair|aarch64-linux-gnu-g++|-march=armv8-a+nosimd"
    "aarch64-clang|clang++-14 --target=aarch64-linux-gnu|"
)
((haswell)) || mapfile -t targets < <(printf '%s\n' "${targets[@]}" | grep -v haswell)

# The check program and the stubs, once for each processor, with fixed flags.
pids=()
for arch in x86-64 aarch64; do
    cxx=g++
    [[ $arch = aarch64 ]] && cxx=aarch64-linux-gnu-g++
    mkdir -p "$out/$arch"
    { $cxx $std -O2 -ffp-contract=off $includes -c $here/check.cpp -o "$out/$arch/check.o" &&
        $cxx -O2 -c $here/r_stubs.cpp -o "$out/$arch/r_stubs.o"; } 2> "$out/$arch/build.log" &
    pids+=($!)
done
for t in "${targets[@]}"; do
    IFS='|' read -r name cxx flags <<< "$t"
    mkdir -p "$out/$name"
    $cxx $std $rflags $flags $includes -c src/spatial_weights.cpp -o "$out/$name/weights.o" \
        2> "$out/$name/build.log" &
    pids+=($!)
done
# The Windows build with R's flags there: the four-lane kernel must be left
# out, since GCC on Windows cannot align the 32-byte stack slots it may spill
# to (GCC bug 54412).
x86_64-w64-mingw32-g++-posix $std -O2 -mfpmath=sse -msse2 -mstackrealign $includes \
    -c src/spatial_weights.cpp -o "$out/windows-weights.o" 2> "$out/windows-build.log" &
pids+=($!)
wait "${pids[@]}"

for t in "${targets[@]}"; do
    IFS='|' read -r name _ <<< "$t"
    dir=$out/$name
    arch=x86-64
    if [[ $name = aarch64-* ]]; then
        arch=aarch64
        link=(aarch64-linux-gnu-g++ -static)
        exe=(qemu-aarch64-static "$dir/check")
    else
        link=(g++)
        exe=("$dir/check")
    fi
    { "${link[@]}" "$out/$arch/check.o" "$dir/weights.o" "$out/$arch/r_stubs.o" -o "$dir/check" &&
        "${exe[@]}" "$dir/module.bin" "$dir/scalar.bin" > "$dir/index"; } >> "$dir/build.log" 2>&1 &
    pids+=($!)
done
wait "${pids[@]}"

# Entries that differ between two outputs of the check program; the count
# of each case that has any goes to the file named third.
differing() {
    cmp -l "$1" "$2" | awk -v index_file="$out/x86-64-gcc/index" -v per_case="$3" '
        BEGIN {
            while ((getline line < index_file) > 0) {
                split(line, f, " ")
                cases++
                label[cases] = f[1]
                end[cases] = f[6] + f[7]
            }
            c = 1
            last = -1
        }
        {
            e = int(($1 - 1) / 8)
            if (e == last) next
            last = e
            while (c < cases && e >= end[c]) c++
            count[c]++
            total++
        }
        END {
            printf "" > per_case
            for (i = 1; i <= cases; i++) if (count[i]) print label[i], count[i] > per_case
            print total + 0
        }'
}

# The lanes of the kernel that a check program runs here: 4 when it stops on
# a breakpoint at any function of the four-lane kernel, else 2.
lanes_run() {
    local breaks=()
    for s in $(nm "$1" | awk '$3 ~ /_GLOBAL__N_14avx2/ { print $3 }'); do breaks+=(-ex "break $s"); done
    if ((${#breaks[@]})) && gdb -q -batch "${breaks[@]}" -ex 'run /dev/null /dev/null > /dev/null' "$1" 2>&1 |
        grep -q '^Breakpoint [0-9]*, '; then
        echo 4
    else
        echo 2
    fi
}

failures=0
fail() { failures=$((failures + 1)); }
ref=$out/x86-64-gcc
entries=$(awk '{ s += $7 } END { print s }' "$ref/index" 2>/dev/null)
echo
echo "Bits of the weights: $entries entries in $(wc -l < "$ref/index" 2>/dev/null) cases;"
echo "entries that differ from the x86-64 GCC build (R's flags) and from the scalar weights,"
echo "and the lanes of the kernel that ran (x86-64)"
printf '  %-30s %12s %12s %6s\n' build "x86-64 GCC" scalar lanes
for t in "${targets[@]}"; do
    IFS='|' read -r name _ <<< "$t"
    dir=$out/$name
    if [[ ! -s $dir/index ]] || ! cmp -s "$dir/index" "$ref/index" ||
        ! cmp -s "$dir/scalar.bin" "$ref/scalar.bin"; then
        # A build or run that failed, or inputs or scalar weights that are
        # not those of the x86-64 program: nothing to compare.
        printf '  %-30s %25s\n' "$name" "FAILED (see $dir/build.log)"
        fail
        continue
    fi
    from_ref=-
    [[ $name = x86-64-gcc ]] || from_ref=$(differing "$ref/module.bin" "$dir/module.bin" "$dir/cases")
    from_scalar=$(differing "$dir/scalar.bin" "$dir/module.bin" "$dir/cases-scalar")
    lanes=-
    if [[ $name = x86-64-* ]]; then
        lanes=$(lanes_run "$dir/check")
        want=2
        ((avx2)) && [[ $name != *two-lane ]] && want=4
        [[ $lanes = "$want" ]] || { lanes="$lanes, not $want"; fail; }
    fi
    printf '  %-30s %12s %12s %6s\n' "$name" "$from_ref" "$from_scalar" "$lanes"
    [[ $from_ref =~ ^(0|-)$ && $from_scalar = 0 ]] || fail
    # Matching outputs are not worth their space; the others stay to be read.
    [[ $from_ref =~ ^(0|-)$ && $from_scalar = 0 && $name != x86-64-gcc ]] && rm -f "$dir"/*.bin
done
((haswell)) || echo "  (-march=haswell builds skipped: this processor lacks AVX2 or FMA)"
((avx2)) || echo "  (two lanes everywhere: this processor lacks AVX2)"

if [[ -s $out/windows-weights.o ]]; then
    ymm=$(x86_64-w64-mingw32-objdump -d "$out/windows-weights.o" | grep -c '%ymm')
    xmm=$(x86_64-w64-mingw32-objdump -d "$out/windows-weights.o" | grep -c 'sqrtpd')
    echo "Windows x86-64 (MinGW-w64 GCC): $ymm instructions on 256-bit registers (want 0), $xmm two-lane square roots"
    ((ymm == 0 && xmm > 0)) || fail
else
    echo "Windows x86-64 (MinGW-w64 GCC): FAILED to compile (see $out/windows-build.log)"
    fail
fi

# ---- The test suite against other builds of the whole package -------------------

# suite NAME LIBS MAKEVARS-LINES...: installs a copy of the package with those
# Makevars into $out/NAME/lib, with LIBS first on the library path, and runs
# the tests.
suite() {
    local dir=$out/$1
    local path=$PWD/$dir/lib${2:+:$2}${R_LIBS:+:$R_LIBS}
    shift 2
    rm -rf "$dir/lib" "$dir/quorvex"
    mkdir -p "$dir/lib" "$dir/quorvex"
    printf '%s\n' "$@" > "$dir/Makevars"
    cp -r DESCRIPTION NAMESPACE NEWS.md R src man "$dir/quorvex/"
    rm -f "$dir"/quorvex/src/*.o "$dir"/quorvex/src/*.so
    R_LIBS=$path R_MAKEVARS_USER=$PWD/$dir/Makevars \
        R CMD INSTALL --no-multiarch --library="$dir/lib" "$dir/quorvex" > "$dir/install.log" 2>&1 &&
        R_LIBS=$path Rscript tools/test.R "$dir/summary" > "$dir/test.log" 2>&1
}

clang=(CC=clang-14 CXX="clang++-14 $std" CXX11=clang++-14 CXX14=clang++-14 CXX17=clang++-14)
fma=(CXXFLAGS+=-march=haswell CXX11FLAGS+=-march=haswell CXX14FLAGS+=-march=haswell
     CXX17FLAGS+=-march=haswell)
# Two suites at a time: the interrupt tests time calls of gigabytes against
# the clock, and four suites at once slow each other unevenly.
suites=(suite-clang)
suite suite-clang "" "${clang[@]}" &
first=($!)
if ((haswell)); then
    suites+=(suite-gcc-haswell suite-clang-haswell)
    suite suite-gcc-haswell "" "${fma[@]}" &
    first+=($!)
fi
wait "${first[@]}"
((haswell)) && suite suite-clang-haswell "" "${clang[@]}" "${fma[@]}" &
if wait $cran_pid; then
    suites+=(suite-cran)
    suite suite-cran "$cran_lib" &
fi
wait

echo
echo "Test suite against other builds of the package"
# Each build must show that its compiler and flags, or CRAN's headers, were used.
declare -A used=([suite-clang]=clang++-14 [suite-gcc-haswell]="g++.*-march=haswell"
                 [suite-clang-haswell]="clang++-14.*-march=haswell" [suite-cran]="$cran_lib/Rcpp/include")
for s in suite-clang suite-gcc-haswell suite-clang-haswell suite-cran; do
    [[ " ${suites[*]} " = *" $s "* ]] || continue
    if ! grep -q -- "${used[$s]}" "$out/$s/install.log"; then
        printf '  %-22s FAILED: not built as meant (see %s)\n' "$s" "$out/$s/install.log"
        fail
    elif [[ -s $out/$s/summary ]]; then
        printf '  %-22s %s\n' "$s" "$(cat "$out/$s/summary")"
        if ! grep -q " 0 failed" "$out/$s/summary"; then
            # What failed, in a few lines each, for a log read from afar.
            grep -A6 -E '^(── )?(Failure|Error) \(' "$out/$s/test.log" | sed 's/^/      /' | head -60
            fail
        fi
    else
        printf '  %-22s FAILED (see %s)\n' "$s" "$out/$s/*.log"
        fail
    fi
done
if [[ " ${suites[*]} " = *" suite-cran "* ]]; then
    echo "  (suite-cran: $(sed -n 's/^CRAN //p' "$out/cran-lib.log" | paste -sd ' ') from CRAN)"
else
    echo "  suite-cran             FAILED: Rcpp and RcppArmadillo from CRAN (see $out/cran-lib.log)"
    fail
fi
((haswell)) || echo "  (-march=haswell suites skipped: this processor lacks AVX2 or FMA)"

echo
echo "platforms: $failures failed checks, $((SECONDS - start)) s"
((failures == 0))
