# `make package`: a Debian package of the installed tree (tools, stub, man
# pages), clean for lintian. dpkg-shlibdeps states the run-time
# dependencies from the binaries; libzstd1 and liblzma5 (the resources are
# stored compressed with zstd or LZMA2) are named as well.

# The documents Debian asks of every package: the man pages and the
# changelog compressed (gzip -9n: no name or time inside, so the same bytes on
# every build), and the copyright file.
set(MENDRA_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
set(MENDRA_COMPRESSED_DOCS)
foreach(source tools/zpf/zpf.1 tools/pack/mendra-pack.1 packaging/changelog)
  get_filename_component(name ${source} NAME)
  set(compressed ${MENDRA_PACKAGING_OUT}/${name}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${MENDRA_PACKAGING_OUT}
    COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/${source} > ${compressed}
    DEPENDS ${CMAKE_SOURCE_DIR}/${source}
    VERBATIM)
  list(APPEND MENDRA_COMPRESSED_DOCS ${compressed})
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${MENDRA_COMPRESSED_DOCS})
install(FILES ${MENDRA_PACKAGING_OUT}/zpf.1.gz ${MENDRA_PACKAGING_OUT}/mendra-pack.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${MENDRA_PACKAGING_OUT}/changelog.gz packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The one finding of lintian that is meant (zpf's static linking).
install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME mendra)

# The installed binaries carry no compiler notes (.comment).
foreach(installed ${CMAKE_INSTALL_BINDIR}/zpf ${CMAKE_INSTALL_BINDIR}/mendra-pack ${MENDRA_STUB_INSTALL_DIR}/mendra)
  install(CODE "execute_process(COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${installed}\" COMMAND_ERROR_IS_FATAL ANY)")
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mendra)
set(CPACK_PACKAGE_VENDOR "Mendra developers")
set(CPACK_PACKAGE_CONTACT "Mendra developers <mendra@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Vintrel Professional update utility: ZPF patch tool and packer")
set(CPACK_PACKAGE_DESCRIPTION
    "zpf inspects, applies and builds ZPF binary patches. mendra-pack puts an
update package (ZPF patches and command scripts) into the mendra update
utility, whose stub is installed with it.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libzstd1, liblzma5")
set(CPACK_STRIP_FILES ON)
include(CPack)
