# Embedding of the payload into the setup executable.
#
# Every file of the payload folder goes, whole, into the section ".ovpayload" of the executable
# by an assembler ".incbin". The section is not allocated, so the files are never mapped or
# loaded; a small index at its start gives each file's name, offset, size and mode
# (installer/payload.cpp reads it).
#
# OV_PAYLOAD_DIR names the payload folder. Left empty, the build assembles one in the build
# folder from data/linux_amd64, the generated initialisation file and the stand-in programs.
include_guard(GLOBAL)

set(OV_PAYLOAD_DIR "" CACHE PATH
    "Folder whose files become the embedded payload (empty: assembled in the build folder)")

# Embeds the payload into `target`:
#   ov_embed_payload(target [ASSEMBLE_IN dir] [PROGRAMS prog...])
# The programs (default: the targets ov-webrest, ov-wrk and velmod) join the shipped files and the
# initialisation file in the assembled folder: OV_PAYLOAD_DIR when set, unless ASSEMBLE_IN names a
# folder; by default <build>/payload/linux_amd64.
function(ov_embed_payload target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "ASSEMBLE_IN" "PROGRAMS")
  if(NOT arg_PROGRAMS)
    set(arg_PROGRAMS ov-webrest ov-wrk velmod)
  endif()
  set(gen_dir ${CMAKE_CURRENT_BINARY_DIR}/ovpayload)
  if(arg_ASSEMBLE_IN)
    set(gen_dir ${CMAKE_CURRENT_BINARY_DIR}/ovpayload-${target})
  endif()
  set(asm ${gen_dir}/payload.s)
  set(depfile ${gen_dir}/payload.d)
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/OvPayloadGen.cmake)
  set(deps ${script})
  if(OV_PAYLOAD_DIR AND NOT arg_ASSEMBLE_IN)
    set(payload_dir ${OV_PAYLOAD_DIR})
    set(sources "")
  else()
    set(payload_dir ${CMAKE_BINARY_DIR}/payload/linux_amd64)
    if(arg_ASSEMBLE_IN)
      set(payload_dir ${arg_ASSEMBLE_IN})
    endif()
    file(GLOB shipped LIST_DIRECTORIES false CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/data/linux_amd64/*)
    set(sources ${shipped})
    list(APPEND deps ${shipped})
    if(TARGET ov-init-file AND OV_INIT_FILE)
      list(APPEND sources ${OV_INIT_FILE})
      list(APPEND deps ov-init-file ${OV_INIT_FILE})
    endif()
    foreach(prog IN LISTS arg_PROGRAMS)
      if(TARGET ${prog})
        list(APPEND sources $<TARGET_FILE:${prog}>)
        list(APPEND deps ${prog})
      endif()
    endforeach()
  endif()
  # "|" keeps the list one argument through the command line.
  string(JOIN "|" joined ${sources})
  add_custom_command(
    OUTPUT ${asm}
    COMMAND ${CMAKE_COMMAND} -DPAYLOAD_DIR=${payload_dir} "-DSOURCES=${joined}" -DOUT=${asm}
            -DDEPFILE=${depfile} -P ${script}
    DEPENDS ${deps}
    DEPFILE ${depfile}
    COMMENT "Embedding the payload of ${payload_dir}"
    VERBATIM)
  target_sources(${target} PRIVATE ${asm})
endfunction()
