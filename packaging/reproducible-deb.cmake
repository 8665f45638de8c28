# Run by CPack after it made the package (CPACK_POST_BUILD_SCRIPTS), before
# it copies it to the output directory: see reproducible-deb.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND ${CPACK_TARN_REPRODUCIBLE_DEB} ${CPACK_TARN_SOURCE_DIR} ${deb}
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
