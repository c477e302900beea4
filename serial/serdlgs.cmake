# The port selector (QtWidgets), beside the serial component it serves.
add_library(kestrova_serdlgs STATIC
  ${CMAKE_CURRENT_LIST_DIR}/SerDlgs.h
  ${CMAKE_CURRENT_LIST_DIR}/serdlgs.cpp
)
set_target_properties(kestrova_serdlgs PROPERTIES AUTOMOC ON)
target_include_directories(kestrova_serdlgs PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kestrova_serdlgs PUBLIC kestrova_serial Qt6::Widgets)
