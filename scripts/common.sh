# Shared by setup.sh and test.sh.

# A compiler cache where one is installed. Paths under the clone are hashed
# relative to it and the working directory not at all, so that a clone in
# another folder hits what this one's builds of the same sources left.
if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache > /dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
fi
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# The tests' precompiled header is taken with -include, and is new when first used.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}

# CPython 3.12: pyenv's newest if present (its shim refuses while another
# version is global), else whatever python3.12 is on the path. The build's own
# search (cmake/QuorvixPython.cmake) takes the same one.
find_python312() {
  local root candidate
  root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
  candidate=$(ls -d "$root"/versions/3.12.*/bin/python3.12 2>/dev/null | sort -V | tail -n 1)
  [ -n "$candidate" ] && [ -x "$candidate" ] && { echo "$candidate"; return; }
  candidate=$(command -v python3.12 || true)
  if [ -n "$candidate" ] && "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
    echo "$candidate"; return
  fi
  # Only the Python module needs it; without the module, say so and go on.
  if [ -f python/CMakeLists.txt ]; then
    echo "CPython 3.12 not found (install it with pyenv)" >&2
    exit 1
  fi
  echo "note: CPython 3.12 not found; nothing here needs it yet" >&2
}

build_dir_for() {
  case "${1:-}" in
    "") echo build ;;
    --asan) echo build-asan ;;
    --tsan) echo build-tsan ;;
    *) echo "unknown option: $1 (use --asan or --tsan)" >&2; exit 2 ;;
  esac
}

sanitizer_for() {
  case "${1:-}" in
    --asan) echo address ;;
    --tsan) echo thread ;;
    *) echo "" ;;
  esac
}

# The job count of builds and test runs: JOBS=N in the environment, or -j N /
# -jN among the leading options (parse_jobs), else every core.
jobs() { echo "${JOBS:-$(nproc)}"; }

# Takes -j N / -jN off the front of the arguments into JOBS; the rest is left
# in REST. Stops at the first argument that is neither -j nor in $1 (a list of
# other leading options it also passes over, kept in REST's front).
parse_jobs() {
  local keep=$1; shift
  REST=()
  local passed=()
  while [ $# -gt 0 ]; do
    case "$1" in
      -j) [ $# -ge 2 ] || { echo "-j needs a job count" >&2; exit 2; }
          JOBS=$2; shift 2 ;;
      -j*) JOBS=${1#-j}; shift ;;
      *) case " $keep " in *" $1 "*) passed+=("$1"); shift ;; *) break ;; esac ;;
    esac
  done
  case "${JOBS:-1}" in ''|*[!0-9]*|0) echo "bad job count: $JOBS" >&2; exit 2 ;; esac
  REST=("${passed[@]}" "$@")
}

configure_and_build() {
  local dir=$1 sanitize=$2 python=$3
  local options=(-DQUORVIX_SANITIZE="$sanitize")
  # Benchmarks are for the plain build; a sanitizer tree only runs the tests.
  # Its -O1 with line tables gives reports their lines and compiles the
  # instrumented decoder in seconds, where -O2 took a quarter of an hour.
  [ -n "$sanitize" ] && options+=(-DQUORVIX_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
                                  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
                                  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
  # The AddressSanitizer tree's decoder runs its AVX2 path where the processor
  # has AVX-512, the others the widest; the decoder's twin checks every path.
  [ "$sanitize" = address ] && options+=(-DQUORVIX_DECODER_AVX512=OFF)
  if [ -n "$python" ]; then
    options+=(-DPython_EXECUTABLE="$python")
  else
    options+=(-DQUORVIX_BUILD_PYTHON=OFF)
  fi
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja "${options[@]}"
  fi
  cmake --build "$dir" -j "$(jobs)"
}
