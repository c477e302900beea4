# The serial component's logic: port object, transfers, event thread, registry, settings string.
add_library(kestrova_serial STATIC
  ${CMAKE_CURRENT_LIST_DIR}/Serial.h
  ${CMAKE_CURRENT_LIST_DIR}/ser_thread.h
  ${CMAKE_CURRENT_LIST_DIR}/serial_port.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ser_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/com_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serial_settings.cpp
)
set_target_properties(kestrova_serial PROPERTIES AUTOMOC ON)
target_include_directories(kestrova_serial PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kestrova_serial PUBLIC Qt6::Core kestrova_serial_platform)
