# The macOS backend's plain C++ sources: built into the backend on a Mac, and on other systems
# by tests/macos against a shim of the frameworks and a scripted fake of them.
set(VANTREL_MACOS_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/audio_queue_recorder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/block_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cf_dictionary.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_shortcuts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/event_input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input_target.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keyboard_focus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/macos_platform.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mouse_events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pixel_rows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/privacy_probe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_list_imager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_source.cpp
)
# Vectorised conversion of every captured pixel.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/pixel_rows.cpp PROPERTIES COMPILE_OPTIONS "-O3")
