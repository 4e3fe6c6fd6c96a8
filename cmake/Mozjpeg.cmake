# velmarind_mozjpeg(target repo): links mozjpeg's compressor into `target`
# privately. mozjpeg is built once per build folder (scripts/mozjpeg.sh, into
# <build>/mozjpeg); the encoder's glue, compiled against mozjpeg's headers,
# is joined with the whole static library into one object in which only the
# glue's entry points stay global. Every jpeg_* of mozjpeg is then local to
# that object, so libtiff, LibRaw, gdk-pixbuf and our own reader keep
# decoding through the system's libjpeg in the same process. Sets
# VELMARIND_MOZJPEG_BIN (cjpeg, djpeg) in the caller's scope.
function(velmarind_mozjpeg target repo)
  set(prefix ${CMAKE_BINARY_DIR}/mozjpeg)
  set(archive ${prefix}/lib/libjpeg.a)
  set(tools ${prefix}/bin/cjpeg ${prefix}/bin/djpeg)
  add_custom_command(OUTPUT ${archive} ${tools} ${prefix}/include/jpeglib.h
    COMMAND ${repo}/scripts/mozjpeg.sh build ${prefix}
    DEPENDS ${repo}/scripts/mozjpeg.sh
    COMMENT "Building mozjpeg 3.2 from npm's mozjpeg@8.0.0"
    VERBATIM)

  set(glue_dir ${repo}/src/engine/raster/mozjpeg)
  set(private ${prefix}/velmarind_mozjpeg.o)
  set(entry_points velmarind_mozjpeg_encode velmarind_mozjpeg_free velmarind_mozjpeg_max_side)
  list(TRANSFORM entry_points PREPEND --keep-global-symbol= OUTPUT_VARIABLE keep)
  find_program(VELMARIND_LD ld REQUIRED)
  find_program(VELMARIND_OBJCOPY objcopy REQUIRED)
  add_custom_command(OUTPUT ${private}
    COMMAND ${CMAKE_C_COMPILER} -O2 -fPIC -Wall -Wextra -Werror -I${prefix}/include
      -c ${glue_dir}/mozjpeg_glue.c -o ${prefix}/glue.o
    COMMAND ${VELMARIND_LD} -r -o ${prefix}/joined.o ${prefix}/glue.o --whole-archive ${archive}
    COMMAND ${VELMARIND_OBJCOPY} ${keep} ${prefix}/joined.o ${private}
    DEPENDS ${glue_dir}/mozjpeg_glue.c ${glue_dir}/mozjpeg_glue.h ${archive}
    COMMENT "Joining the JPEG encoder's glue with mozjpeg, its symbols kept private"
    VERBATIM)
  add_custom_target(${target}_mozjpeg DEPENDS ${private} ${tools})
  set_source_files_properties(${private} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  target_sources(${target} PRIVATE ${private})
  add_dependencies(${target} ${target}_mozjpeg)
  target_link_libraries(${target} PUBLIC m)
  set(VELMARIND_MOZJPEG_BIN ${prefix}/bin PARENT_SCOPE)
endfunction()
