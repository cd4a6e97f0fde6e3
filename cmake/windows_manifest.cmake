# The application manifest of the project's Windows executables (cmake/windows/qor.manifest):
# UTF-8 as the process's ANSI code page and awareness of paths past MAX_PATH. MSVC's linker
# merges a .manifest source into the manifest it embeds; with mingw the manifest goes in as a
# resource compiled by windres, the way Windows reads it from any executable.
if(WIN32 AND NOT MSVC)
  enable_language(RC)
endif()
set(QOR_WINDOWS_MANIFEST ${CMAKE_CURRENT_LIST_DIR}/windows/qor.manifest)

function(qor_windows_manifest target)
  if(NOT WIN32)
    return()
  endif()
  if(MSVC)
    target_sources(${target} PRIVATE ${QOR_WINDOWS_MANIFEST})
  else()
    target_sources(${target} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/windows/qor_manifest.rc)
    # windres looks for the manifest named in the .rc beside the .rc itself.
    set_property(SOURCE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/windows/qor_manifest.rc APPEND PROPERTY
                 OBJECT_DEPENDS ${QOR_WINDOWS_MANIFEST})
  endif()
endfunction()
