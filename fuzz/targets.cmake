# The code of the fuzz targets, without any libFuzzer entry: linked into the libFuzzer
# executables (fuzz/) and into the replay test of the committed corpora
# (tests/robustness/), which runs in every build.
if(NOT TARGET fuzz_targets)
    add_library(fuzz_targets STATIC
        ${CMAKE_CURRENT_LIST_DIR}/targets.cpp
        ${CMAKE_CURRENT_LIST_DIR}/scratch.cpp
        ${CMAKE_CURRENT_LIST_DIR}/read_file_target.cpp
        ${CMAKE_CURRENT_LIST_DIR}/pool_line_target.cpp
        ${CMAKE_CURRENT_LIST_DIR}/ini_profile_target.cpp
        ${CMAKE_CURRENT_LIST_DIR}/registry_file_target.cpp
        ${CMAKE_CURRENT_LIST_DIR}/dates_target.cpp
        ${CMAKE_CURRENT_LIST_DIR}/codec_target.cpp
    )
    target_include_directories(fuzz_targets PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(fuzz_targets PUBLIC imaging codec dicom platform)
    target_compile_definitions(fuzz_targets PRIVATE
        DBR_POOL_DAT="${PROJECT_SOURCE_DIR}/data/pool.dat")
endif()
