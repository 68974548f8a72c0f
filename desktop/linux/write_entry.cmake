# Run by `cmake --install`: writes the desktop entry with the binary's installed path. Given
# VORLANTHE_APP_ID, VORLANTHE_PRODUCT_NAME, VORLANTHE_DESCRIPTION, VORLANTHE_BINDIR, the template
# and the output path; CMAKE_INSTALL_PREFIX is the one of this install (--prefix included).
set(exec "${CMAKE_INSTALL_PREFIX}/${VORLANTHE_BINDIR}/vorlanthe")
if(IS_ABSOLUTE "${VORLANTHE_BINDIR}")
  set(exec "${VORLANTHE_BINDIR}/vorlanthe")
endif()
# Exec holds the path in double quotes; these characters would need escaping there.
if(exec MATCHES "[\"`$\\\\%]")
  message(FATAL_ERROR "The desktop entry cannot name ${exec}: choose a prefix without \" ` $ \\ or %")
endif()
# Exec is a command line (the path quoted); TryExec a plain path.
set(VORLANTHE_EXEC "\"${exec}\"")
set(VORLANTHE_TRYEXEC "${exec}")
configure_file("${VORLANTHE_ENTRY_TEMPLATE}" "${VORLANTHE_ENTRY}" @ONLY)
