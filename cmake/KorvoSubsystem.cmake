# korvo_subsystem(NAME [SOURCES files...] [PUBLIC deps...] [PRIVATE deps...])
#
# Declares the one static library of the subsystem in the current folder.
# The layer order is the folder list of cmake/layers.txt, read here so that
# it is written down once: a subsystem may link only subsystems of folders
# listed above its own, and the configure step fails on a link that points
# up (or sideways, to a subsystem not declared yet). Every subsystem's
# objects go into libkorvo_core (KORVO_SUBSYSTEMS).

function(korvo_read_layers)
  set(list_file ${CMAKE_SOURCE_DIR}/cmake/layers.txt)
  # A change to the list configures again.
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
  file(STRINGS ${list_file} lines)
  set(layers "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    if(NOT line MATCHES "^[a-z0-9_]+(/[a-z0-9_]+)*$")
      message(FATAL_ERROR "cmake/layers.txt: '${line}' is not a folder (like core/platform)")
    endif()
    if(line IN_LIST layers)
      message(FATAL_ERROR "cmake/layers.txt: ${line} is listed twice")
    endif()
    list(APPEND layers "${line}")
  endforeach()
  if(NOT layers)
    message(FATAL_ERROR "cmake/layers.txt: no folders")
  endif()
  set_property(GLOBAL PROPERTY KORVO_LAYERS "${layers}")
endfunction()

function(korvo_subsystem name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  get_property(layers GLOBAL PROPERTY KORVO_LAYERS)
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  list(FIND layers "${folder}" layer)
  if(layer EQUAL -1)
    message(FATAL_ERROR "${name}: folder ${folder}/ is not in cmake/layers.txt")
  endif()
  get_property(declared GLOBAL PROPERTY KORVO_SUBSYSTEMS)
  foreach(dep IN LISTS ARG_PUBLIC ARG_PRIVATE)
    if(NOT dep MATCHES "^(core|services)_")
      continue()
    endif()
    if(NOT dep IN_LIST declared)
      message(FATAL_ERROR "${name} (${folder}/) links ${dep}, which is not a subsystem of a "
                          "layer below: a subsystem links only folders listed above its own in "
                          "cmake/layers.txt")
    endif()
    get_target_property(dep_layer ${dep} KORVO_LAYER)
    get_target_property(dep_folder ${dep} KORVO_FOLDER)
    if(NOT dep_layer LESS layer)
      message(FATAL_ERROR "${name} (${folder}/) links ${dep} (${dep_folder}/), "
                          "a layer that is not below it")
    endif()
  endforeach()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KORVO_FUZZ_COMPILE_OPTIONS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  set_target_properties(${name} PROPERTIES KORVO_LAYER ${layer} KORVO_FOLDER ${folder})
  set_property(GLOBAL APPEND PROPERTY KORVO_SUBSYSTEMS ${name})
endfunction()
