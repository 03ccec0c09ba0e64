# The layers of our libraries and the libraries of ours each may link
# directly, checked when the build is configured. docs/architecture.md shows
# the same table ("Layers"): the two must agree, so a change to one is a
# change to both.
#
# The check, run once every target exists (this file is included at the end
# of the top CMakeLists.txt):
# - every library target of ours (any folder but tests/, bench/ and fuzz/,
#   whose targets sit above every layer and may link anything) has a row;
# - each library of ours that a row's target links, PUBLIC, PRIVATE or
#   INTERFACE (its LINK_LIBRARIES and INTERFACE_LINK_LIBRARIES), is one the
#   row names under USES;
# - a row uses only rows of its own layer or one below, and the rows of one
#   layer use each other without a cycle.
# Libraries that are not ours (libuv, pugixml, wxWidgets, ...) are not
# checked. A row whose target the build does not make (the window's
# libraries without TARVO_BUILD_GUI) is skipped.
#
# A new library: add a row for it below, in its layer, naming the libraries
# of ours it links; add the libraries that will link it to their rows; then
# the same rows to the table in docs/architecture.md.

# The layers, lowest first. A library may use its own layer and those before.
set(TARVO_LAYERS base device bridge tools window front)

# tarvo_layer(TARGET LAYER [USES TARGET...]): one row of the table. Targets
# by their real names (tarvo_link, not the alias tarvo::link).
function(tarvo_layer target layer)
  cmake_parse_arguments(PARSE_ARGV 2 row "" "" "USES")
  if(row_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "layers: row ${target}: unexpected ${row_UNPARSED_ARGUMENTS} "
      "(write USES before the libraries)")
  endif()
  get_property(known GLOBAL PROPERTY TARVO_LAYER_ROWS)
  if(target IN_LIST known)
    message(FATAL_ERROR "layers: ${target} has two rows")
  endif()
  set_property(GLOBAL APPEND PROPERTY TARVO_LAYER_ROWS ${target})
  set_property(GLOBAL PROPERTY TARVO_LAYER_OF_${target} ${layer})
  set_property(GLOBAL PROPERTY TARVO_USES_OF_${target} ${row_USES})
endfunction()

# base: no library of ours below them.
tarvo_layer(tarvo_codec base)
tarvo_layer(tarvo_runtime base)
tarvo_layer(tarvo_catalogue base)
# device: the device's link, its announcements, its settings file, the flow
# that moves that file over the link, and the table of the sensors on its
# channels.
tarvo_layer(tarvo_link device USES tarvo_runtime tarvo_codec)
tarvo_layer(tarvo_discovery device USES tarvo_catalogue tarvo_runtime tarvo_codec)
tarvo_layer(tarvo_settings device USES tarvo_codec)
tarvo_layer(tarvo_device device USES tarvo_settings tarvo_link)
tarvo_layer(tarvo_sensors device USES tarvo_codec)
# bridge: the client's end of the data server.
tarvo_layer(tarvo_bridge bridge USES tarvo_settings tarvo_runtime tarvo_codec)
# tools: the libraries of the programs beside the window.
tarvo_layer(tarvo_tools_common tools)
tarvo_layer(tarvo_recording tools USES tarvo_runtime tarvo_bridge tarvo_sensors)
tarvo_layer(tarvo_sim tools USES tarvo_link tarvo_runtime tarvo_discovery)
tarvo_layer(tarvo_dataserver_monitor tools)
tarvo_layer(tarvo_dataserver_lib tools
  USES tarvo_bridge tarvo_runtime tarvo_recording tarvo_dataserver_monitor tarvo_sensors)
# window: our window framework, its resources and its two backends.
tarvo_layer(tarvo_ui_framework window USES tarvo_codec)
tarvo_layer(tarvo_ui_resources window USES tarvo_ui_framework)
tarvo_layer(tarvo_ui_memory window USES tarvo_ui_framework)
tarvo_layer(tarvo_ui_wx window USES tarvo_ui_framework tarvo_codec)
# front: what a user meets, over everything below.
tarvo_layer(tarvo_ui_dialog front
  USES tarvo_link tarvo_discovery tarvo_catalogue tarvo_settings tarvo_device tarvo_bridge
       tarvo_ui_framework tarvo_ui_resources)
tarvo_layer(tarvo_dataserver_window front
  USES tarvo_dataserver_lib tarvo_dataserver_monitor tarvo_ui_wx tarvo_sensors)
tarvo_layer(tarvo_python_core front
  USES tarvo_link tarvo_settings tarvo_device tarvo_bridge tarvo_runtime)
tarvo_layer(tarvo_python front
  USES tarvo_python_core tarvo_link tarvo_discovery tarvo_catalogue tarvo_settings tarvo_device
       tarvo_bridge tarvo_runtime tarvo_sensors)

# Every target defined in dir and the folders below it, into out.
function(_tarvo_layers_targets dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _tarvo_layers_targets(${sub} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The targets of ours among the items of a link list, by their real names.
# An item is a target, an alias, a library or flag of the system, a
# generator expression ($<LINK_ONLY:tarvo::codec> for a static library's
# PRIVATE dependency) or a marker of the directory that added the items
# after it (::@...).
function(_tarvo_layers_linked items ours out)
  set(linked)
  foreach(item IN LISTS items)
    if(item MATCHES "^::@")
      continue()
    endif()
    if(item MATCHES "\\$<")
      string(REGEX MATCHALL "[A-Za-z0-9_.+-]+(::[A-Za-z0-9_.+-]+)*" names "${item}")
    else()
      set(names "${item}")
    endif()
    foreach(name IN LISTS names)
      if(NOT TARGET "${name}")
        continue()
      endif()
      get_target_property(real "${name}" ALIASED_TARGET)
      if(NOT real)
        set(real "${name}")
      endif()
      if(real IN_LIST ours)
        list(APPEND linked ${real})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES linked)
  set(${out} ${linked} PARENT_SCOPE)
endfunction()

function(_tarvo_check_layers)
  set(errors)
  set(rank 0)
  foreach(layer IN LISTS TARVO_LAYERS)
    set(rank_${layer} ${rank})
    math(EXPR rank "${rank} + 1")
  endforeach()
  get_property(rows GLOBAL PROPERTY TARVO_LAYER_ROWS)
  foreach(row IN LISTS rows)
    get_property(layer_${row} GLOBAL PROPERTY TARVO_LAYER_OF_${row})
    get_property(uses_${row} GLOBAL PROPERTY TARVO_USES_OF_${row})
  endforeach()

  # The table itself: known layers, uses that are rows, none upward.
  foreach(row IN LISTS rows)
    if(NOT DEFINED rank_${layer_${row}})
      list(JOIN TARVO_LAYERS ", " layers)
      list(APPEND errors "row ${row}: layer '${layer_${row}}' is none of: ${layers}")
      continue()
    endif()
    foreach(used IN LISTS uses_${row})
      if(NOT used IN_LIST rows)
        list(APPEND errors "row ${row} uses ${used}, which has no row of its own")
      elseif(DEFINED rank_${layer_${used}})
        if(rank_${layer_${used}} GREATER rank_${layer_${row}})
          list(APPEND errors
            "row ${row} (${layer_${row}}) uses ${used} of a layer above it (${layer_${used}})")
        endif()
      endif()
    endforeach()
  endforeach()
  # No cycle: take away rows whose uses are all taken, until none is left.
  set(left ${rows})
  set(taken)
  while(left)
    set(next)
    foreach(row IN LISTS left)
      set(ready TRUE)
      foreach(used IN LISTS uses_${row})
        if(used IN_LIST rows AND NOT used IN_LIST taken)
          set(ready FALSE)
        endif()
      endforeach()
      if(ready)
        list(APPEND next ${row})
      endif()
    endforeach()
    if(NOT next)
      # What is left are the cycles and the rows above them; leave out the
      # rows no other row left uses, until only those on a cycle (or on the
      # way from one to another) remain.
      while(TRUE)
        set(used_left)
        foreach(row IN LISTS left)
          foreach(used IN LISTS uses_${row})
            if(used IN_LIST left)
              list(APPEND used_left ${used})
            endif()
          endforeach()
        endforeach()
        set(above)
        foreach(row IN LISTS left)
          if(NOT row IN_LIST used_left)
            list(APPEND above ${row})
          endif()
        endforeach()
        if(NOT above)
          break()
        endif()
        list(REMOVE_ITEM left ${above})
      endwhile()
      list(JOIN left ", " cycle)
      list(APPEND errors "rows on a cycle of uses, or between two cycles: ${cycle}")
      break()
    endif()
    list(APPEND taken ${next})
    list(REMOVE_ITEM left ${next})
  endwhile()

  # The build against the table.
  _tarvo_layers_targets(${PROJECT_SOURCE_DIR} ours)
  foreach(target IN LISTS ours)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC|SHARED|MODULE|OBJECT|INTERFACE)_LIBRARY$")
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${dir})
    if(folder STREQUAL "")
      set(folder ".")
    endif()
    if(folder MATCHES "^(tests|bench|fuzz)(/|$)")
      continue()
    endif()
    if(NOT target IN_LIST rows)
      list(APPEND errors "library ${target} (${folder}/) has no row: \
add one with its layer and the libraries of ours it links")
      continue()
    endif()
    set(items)
    foreach(property IN ITEMS LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(value ${target} ${property})
      if(value)
        list(APPEND items ${value})
      endif()
    endforeach()
    _tarvo_layers_linked("${items}" "${ours}" linked)
    foreach(used IN LISTS linked)
      if(NOT used IN_LIST uses_${target})
        if(used IN_LIST rows)
          set(where " (${layer_${used}})")
        else()
          set(where "")
        endif()
        list(APPEND errors "${target} (${layer_${target}}, ${folder}/) links ${used}${where}, \
which its row does not allow")
      endif()
    endforeach()
  endforeach()

  if(errors)
    list(JOIN errors "\n  " text)
    message(FATAL_ERROR
      "The libraries break their layers (cmake/layers.cmake, table in docs/architecture.md):\n"
      "  ${text}\n"
      "Link only what the row allows, or change the row here and in docs/architecture.md together.")
  endif()
endfunction()

_tarvo_check_layers()
