# Install-time step: writes the systemd units with the program and documentation paths of this
# installation (the sources name the default /usr/local prefix), then installs them. Runs under
# `cmake --install`, so CMAKE_INSTALL_PREFIX is the prefix of this run; file(INSTALL) adds DESTDIR.
#
# Set by the install(CODE) that includes this file: CORVANLINK_UNIT_SOURCE_DIR,
# CORVANLINK_UNIT_STAGE_DIR, CORVANLINK_UNIT_DIR, CORVANLINK_BINDIR, CORVANLINK_LIBEXECDIR,
# CORVANLINK_DOCDIR.

function(corvanlink_full_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

corvanlink_full_path(bindir "${CORVANLINK_BINDIR}")
corvanlink_full_path(libexecdir "${CORVANLINK_LIBEXECDIR}")
corvanlink_full_path(docdir "${CORVANLINK_DOCDIR}")
corvanlink_full_path(unitdir "${CORVANLINK_UNIT_DIR}")

# Each run stages in a directory of its own: installs into other prefixes may run at once.
string(RANDOM LENGTH 12 stage_run)
set(CORVANLINK_UNIT_STAGE_DIR "${CORVANLINK_UNIT_STAGE_DIR}/${stage_run}")

# Writes the staged copy of a source file with this installation's paths; its path in out.
function(corvanlink_stage out name)
  file(READ "${CORVANLINK_UNIT_SOURCE_DIR}/${name}" text)
  string(REPLACE "/usr/local/bin/" "${bindir}/" text "${text}")
  string(REPLACE "/usr/local/libexec/corvanlink/" "${libexecdir}/corvanlink/" text "${text}")
  string(REPLACE "/usr/local/share/doc/corvanlink/" "${docdir}/" text "${text}")
  file(WRITE "${CORVANLINK_UNIT_STAGE_DIR}/${name}" "${text}")
  set(${out} "${CORVANLINK_UNIT_STAGE_DIR}/${name}" PARENT_SCOPE)
endfunction()

set(staged)
foreach(unit corvanlink-server.service corvanlink-edge.service corvanlink-backup.service
             corvanlink-backup.timer)
  corvanlink_stage(path "${unit}")
  list(APPEND staged "${path}")
endforeach()
file(INSTALL DESTINATION "${unitdir}" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
     WORLD_READ FILES ${staged})
corvanlink_stage(backup corvanlink-backup)
file(INSTALL DESTINATION "${libexecdir}/corvanlink" TYPE PROGRAM FILES "${backup}")
file(REMOVE_RECURSE "${CORVANLINK_UNIT_STAGE_DIR}")
