# Sourced by the build scripts: compiler cache settings shared by every build.
# Paths under the repository are hashed relative to it, and the build folder is left out of
# the hash, so a fresh clone in another folder reuses what an earlier clone compiled.
root=${root:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
cache_options=()
if command -v ccache >/dev/null; then
    cache_options=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# The one clang build with AddressSanitizer and UndefinedBehaviorSanitizer: it makes the fuzz
# targets and the sanitizer run of the tests from the same objects. Assertions stay on.
clang_sanitize_options=(-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug
    "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" -DSANITIZE=address,undefined -DQUIBEL_FUZZ=ON
    -DQUIBEL_WINDOW=OFF -DQUIBEL_TESTS=ON -DQUIBEL_WERROR=ON)
