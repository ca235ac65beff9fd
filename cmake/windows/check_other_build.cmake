# The installer's SDK holds both widths: the other width's tree must be built.
if(NOT EXISTS ${DLL})
  message(FATAL_ERROR "${DLL} not found: build the other width's tree first "
    "(cmake --build <it>), or name it with -DZEL_WINDOWS_OTHER_BUILD=<folder>")
endif()
