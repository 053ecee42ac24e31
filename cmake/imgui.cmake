# Dear ImGui, compiled from the sources that tools/setup.sh fetched into
# .cache/imgui (Debian's 1.86 source package; never committed).
set(BRACKWATER_IMGUI_DIR "${CMAKE_SOURCE_DIR}/.cache/imgui" CACHE PATH "Dear ImGui source folder")
if(NOT EXISTS "${BRACKWATER_IMGUI_DIR}/imgui.cpp")
  message(FATAL_ERROR "Dear ImGui not found in ${BRACKWATER_IMGUI_DIR}: run tools/setup.sh first")
endif()

add_library(imgui STATIC
  ${BRACKWATER_IMGUI_DIR}/imgui.cpp
  ${BRACKWATER_IMGUI_DIR}/imgui_draw.cpp
  ${BRACKWATER_IMGUI_DIR}/imgui_tables.cpp
  ${BRACKWATER_IMGUI_DIR}/imgui_widgets.cpp)
target_include_directories(imgui SYSTEM PUBLIC ${BRACKWATER_IMGUI_DIR} ${BRACKWATER_IMGUI_DIR}/backends)
set_target_properties(imgui PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_compile_options(imgui PRIVATE -w)

# Natively, Dear ImGui only serves the headless tests of the views: it is built
# with the test-engine hooks, which tests/support implements to find every
# widget's rectangle by its label.
if(NOT WIN32)
  target_compile_definitions(imgui PUBLIC IMGUI_ENABLE_TEST_ENGINE)
endif()

if(WIN32)
  add_library(imgui_backends STATIC
    ${BRACKWATER_IMGUI_DIR}/backends/imgui_impl_win32.cpp
    ${BRACKWATER_IMGUI_DIR}/backends/imgui_impl_dx11.cpp)
  target_link_libraries(imgui_backends PUBLIC imgui d3d11 d3dcompiler dxgi dwmapi gdi32)
  target_compile_options(imgui_backends PRIVATE -w)
endif()
