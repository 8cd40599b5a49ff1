# Sourced by scripts/test and scripts/fuzz, with `root` set: the one
# sanitized build both use. clang compiles every source once with
# AddressSanitizer, UndefinedBehaviorSanitizer and the coverage the fuzzer
# steers by, so the tests and the fuzz targets link the same objects; the
# common headers are precompiled once a program, and lld links.

# Paths under the parent folder are hashed relative to it, and the build
# folder not at all. A precompiled header holds the path of the checkout it
# was made in, though, so what is compiled against one is reused by a later
# build of the same checkout, not by a clone elsewhere.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$root")}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# The cache takes sources compiled against precompiled headers only when
# told that their build time and macros do not matter here.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}

sanitized_build=${QUORVEL_TEST_BUILD:-$root/build/asan}

# Configures the build in $sanitized_build; its output goes where the
# caller sends it.
configure_sanitized_build() {
  cmake -S "$root" -B "$sanitized_build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_COMPILER=clang++-19 \
    -DQUORVEL_SANITIZE=ON \
    -DQUORVEL_FUZZ=ON \
    -DQUORVEL_PRECOMPILED_HEADERS=ON \
    -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
}
