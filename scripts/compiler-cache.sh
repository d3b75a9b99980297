# Sourced by the build scripts: sets `launcher` to the CMake options that put ccache in front of the
# compilers, where ccache is installed. Paths are hashed relative to the checkout, so another clone
# or worktree of the tree (CI's fresh clone among them) reuses the objects this one compiled.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
  export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
  # Debug info of the normal and the sanitizer builds together exceeds ccache's 5 GB default.
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-25G}"
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
