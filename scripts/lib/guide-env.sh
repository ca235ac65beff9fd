# Sourced: points PATH, the loader, pkg-config, CMake, man and Python at an
# install staged under $1 (a DESTDIR holding usr/) with library directory $2
# (relative to usr/), so the guides' commands find everything as on a machine
# where the packages are installed.
zel_guide_env() {
  local usr="$1/usr" libdir="$2"
  export PATH="$usr/bin:$PATH"
  export LD_LIBRARY_PATH="$usr/$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  export PKG_CONFIG_PATH="$usr/$libdir/pkgconfig"
  export CMAKE_PREFIX_PATH="$usr"
  export MANPATH="$usr/share/man:"
  # The Python package from the tree, over the staged libraries.
  export PYTHONPATH="$PWD/python${PYTHONPATH:+:$PYTHONPATH}"
  export ZEL_FILTER_LIBRARY="$usr/$libdir/libZEL_filter.so.1"
  export ZEL_FILTER_SIM_LIBRARY="$usr/$libdir/libZEL_filter_sim.so.1"
}
