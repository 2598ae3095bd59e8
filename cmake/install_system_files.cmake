# Install step (included by cmake_install.cmake): the configuration and the systemd unit, at the
# places the install prefix calls for. Prefix /usr (the Debian package, a system install):
# /etc/larkspur/larkspur.json and /lib/systemd/system/larkspur.service. Any other prefix keeps
# them under it: <prefix>/etc/larkspur and <prefix>/lib/systemd/system. The unit's ExecStart,
# --config and documentation paths follow. DESTDIR applies as to every other file.
# Inputs: LARKSPUR_DEPLOY_DIR, LARKSPUR_STAGING_DIR, LARKSPUR_BINDIR, LARKSPUR_DOCDIR and
# CMAKE_INSTALL_PREFIX.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(larkspur_etc_dir /etc/larkspur)
  set(larkspur_unit_dir /lib/systemd/system)
else()
  set(larkspur_etc_dir ${CMAKE_INSTALL_PREFIX}/etc/larkspur)
  set(larkspur_unit_dir ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()

file(READ ${LARKSPUR_DEPLOY_DIR}/systemd/larkspur.service larkspur_unit)
string(REPLACE "/usr/bin/larkspur" "${CMAKE_INSTALL_PREFIX}/${LARKSPUR_BINDIR}/larkspur"
       larkspur_unit "${larkspur_unit}")
string(REPLACE "/etc/larkspur/larkspur.json" "${larkspur_etc_dir}/larkspur.json"
       larkspur_unit "${larkspur_unit}")
string(REPLACE "/usr/share/doc/larkspur" "${CMAKE_INSTALL_PREFIX}/${LARKSPUR_DOCDIR}"
       larkspur_unit "${larkspur_unit}")
file(WRITE ${LARKSPUR_STAGING_DIR}/larkspur.service "${larkspur_unit}")

# Readable by its owner only: the secrets go into it. The unit hands it to the service as a
# credential.
file(INSTALL DESTINATION ${larkspur_etc_dir} TYPE FILE FILES ${LARKSPUR_DEPLOY_DIR}/larkspur.json
     PERMISSIONS OWNER_READ OWNER_WRITE)
file(INSTALL DESTINATION ${larkspur_unit_dir} TYPE FILE
     FILES ${LARKSPUR_STAGING_DIR}/larkspur.service)
