# Runs at install time, when CMAKE_INSTALL_PREFIX holds the final prefix.
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(IS_ABSOLUTE "${DEALFEED_SYSCONFDIR}")
  set(sysconfdir "${DEALFEED_SYSCONFDIR}")
elseif(prefix STREQUAL "/usr")
  set(sysconfdir "/etc")
else()
  set(sysconfdir "${prefix}/${DEALFEED_SYSCONFDIR}")
endif()
if(IS_ABSOLUTE "${DEALFEED_UNIT_DIR}")
  set(unitdir "${DEALFEED_UNIT_DIR}")
else()
  set(unitdir "${prefix}/${DEALFEED_UNIT_DIR}")
endif()

# The unit and the environment file in the repository name the /usr/local paths.
function(read_with_paths name out)
  file(READ "${DEALFEED_DEPLOY_DIR}/${name}" text)
  string(REPLACE "/usr/local/bin/" "${prefix}/${DEALFEED_BINDIR}/" text "${text}")
  string(REPLACE "/usr/local/etc/" "${sysconfdir}/" text "${text}")
  string(REPLACE "/usr/local/share/" "${prefix}/${DEALFEED_DATADIR}/" text "${text}")
  string(REPLACE "/usr/local/" "${prefix}/" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

read_with_paths(dealfeed.service unit)
# A system user that exists before the first start (the Debian package's) is
# named outright: DynamicUser would move the state directory under
# /var/lib/private and treat the user as one of its own.
if(DEALFEED_USER)
  string(REPLACE "\nDynamicUser=yes\n" "\nUser=${DEALFEED_USER}\nGroup=${DEALFEED_USER}\n" named "${unit}")
  if(named STREQUAL unit)
    message(FATAL_ERROR "dealfeed.service has no DynamicUser=yes line to name ${DEALFEED_USER} in")
  endif()
  set(unit "${named}")
endif()
message(STATUS "Installing: $ENV{DESTDIR}${unitdir}/dealfeed.service")
file(WRITE "$ENV{DESTDIR}${unitdir}/dealfeed.service" "${unit}")

# An operator's settings survive a reinstall.
set(envfile "$ENV{DESTDIR}${sysconfdir}/dealfeed/dealfeed.env")
if(EXISTS "${envfile}")
  message(STATUS "Keeping: ${envfile}")
else()
  message(STATUS "Installing: ${envfile}")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${sysconfdir}/dealfeed")
  read_with_paths(dealfeed.env settings)
  # It may come to hold proxy credentials: not for every user to read.
  file(WRITE "${envfile}" "")
  file(CHMOD "${envfile}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
  file(APPEND "${envfile}" "${settings}")
endif()
