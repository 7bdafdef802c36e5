# Install-time step: writes the systemd units with the program and documentation paths of this
# installation (the sources name the default /usr/local prefix), then installs them. Runs under
# `cmake --install`, so CMAKE_INSTALL_PREFIX is the prefix of this run; file(INSTALL) adds DESTDIR.
#
# Set by the install(CODE) that includes this file: CORVANLINK_UNIT_SOURCE_DIR,
# CORVANLINK_UNIT_STAGE_DIR, CORVANLINK_UNIT_DIR, CORVANLINK_BINDIR, CORVANLINK_DOCDIR.

function(corvanlink_full_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

corvanlink_full_path(bindir "${CORVANLINK_BINDIR}")
corvanlink_full_path(docdir "${CORVANLINK_DOCDIR}")
corvanlink_full_path(unitdir "${CORVANLINK_UNIT_DIR}")

set(staged)
foreach(unit corvanlink-server.service corvanlink-edge.service)
  file(READ "${CORVANLINK_UNIT_SOURCE_DIR}/${unit}" text)
  string(REPLACE "/usr/local/bin/" "${bindir}/" text "${text}")
  string(REPLACE "/usr/local/share/doc/corvanlink/" "${docdir}/" text "${text}")
  file(WRITE "${CORVANLINK_UNIT_STAGE_DIR}/${unit}" "${text}")
  list(APPEND staged "${CORVANLINK_UNIT_STAGE_DIR}/${unit}")
endforeach()
file(INSTALL DESTINATION "${unitdir}" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
     WORLD_READ FILES ${staged})
