# Installs the build into a fresh prefix and checks that the desktop entry, its icons, the
# AppStream file, the manual page and the program arrive where a desktop looks for them.
# cmake -DBUILD_DIR=<build> -DPREFIX=<empty folder> -P install_check.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE failed OUTPUT_QUIET)
if(failed)
  message(FATAL_ERROR "cmake --install failed")
endif()
set(desktop share/applications/com.quibel.ActivitiesProxy.desktop)
foreach(path
    bin/quibel-proxy
    ${desktop}
    share/metainfo/com.quibel.ActivitiesProxy.metainfo.xml
    share/man/man1/quibel-proxy.1.gz
    share/icons/hicolor/32x32/apps/quibel-proxy.png
    share/icons/hicolor/128x128/apps/quibel-proxy.png
    share/icons/hicolor/256x256/apps/quibel-proxy.png)
  if(NOT EXISTS "${PREFIX}/${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()
file(STRINGS "${PREFIX}/${desktop}" entry)
foreach(line "Exec=quibel-proxy" "Icon=quibel-proxy" "Type=Application")
  if(NOT line IN_LIST entry)
    message(FATAL_ERROR "the desktop entry lacks ${line}")
  endif()
endforeach()
execute_process(COMMAND "${PREFIX}/bin/quibel-proxy" --version OUTPUT_VARIABLE version
                RESULT_VARIABLE failed)
if(failed OR NOT version MATCHES "^quibel-proxy 1\\.0\\.0")
  message(FATAL_ERROR "the installed program does not run: ${version}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
