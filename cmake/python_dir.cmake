# Where the Python binding goes under a prefix: velquist_python_folder(PYTHON
# PREFIX OVERRIDE LIBDIR DIR_VAR NOTE_VAR) sets DIR_VAR to the folder relative
# to PREFIX and NOTE_VAR to why. OVERRIDE (VELQUIST_PYTHON_DIR) wins when set;
# otherwise PYTHON, the target interpreter, is asked where it looks for
# packages under PREFIX; without one, LIBDIR/python3/site-packages. Used when
# configuring (for CMAKE_INSTALL_PREFIX) and again when installing, for the
# prefix actually installed to (cmake --install --prefix).
set(velquist_python_site_dir_script ${CMAKE_CURRENT_LIST_DIR}/python_site_dir.py)

function(velquist_python_folder python prefix override libdir dir_var note_var)
  if(override)
    set(dir ${override})
    set(note "as set by VELQUIST_PYTHON_DIR")
  elseif(python)
    execute_process(COMMAND ${python} -E ${velquist_python_site_dir_script} ${prefix}
      OUTPUT_VARIABLE answer RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(failed)
      message(FATAL_ERROR "${python} could not say where it looks for packages under ${prefix}")
    endif()
    string(REPLACE "\n" ";" answer "${answer}")
    list(GET answer 0 dir)
    list(GET answer 1 answer_kind)
    if(answer_kind STREQUAL "searched")
      set(note "where ${python} looks")
    else()
      set(note "not searched by ${python}: put it on PYTHONPATH, or choose the interpreter with -DPython3_EXECUTABLE=")
    endif()
  else()
    set(dir ${libdir}/python3/site-packages)
    set(note "no python3 found: set VELQUIST_PYTHON_DIR for the interpreter that will use it")
  endif()
  set(${dir_var} ${dir} PARENT_SCOPE)
  set(${note_var} "${note}" PARENT_SCOPE)
endfunction()

# At install time: the package folder PACKAGE (python/velquist) into the
# folder chosen for CMAKE_INSTALL_PREFIX, with _installed.py, made from
# TEMPLATE in SCRATCH, naming LIBDIR relative to the package.
function(velquist_install_python python override libdir package template scratch)
  velquist_python_folder("${python}" "${CMAKE_INSTALL_PREFIX}" "${override}" "${libdir}" dir note)
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir ${CMAKE_INSTALL_PREFIX}/${dir})
  endif()
  if(NOT IS_ABSOLUTE "${libdir}")
    set(libdir ${CMAKE_INSTALL_PREFIX}/${libdir})
  endif()
  message(STATUS "Python binding: ${dir} (${note})")
  file(INSTALL ${package} DESTINATION ${dir} FILES_MATCHING PATTERN "*.py" PATTERN "*.sql"
    PATTERN "__pycache__" EXCLUDE)
  file(RELATIVE_PATH velquist_library_from_python ${dir}/velquist ${libdir})
  configure_file(${template} ${scratch}/_installed.py @ONLY)
  file(INSTALL ${scratch}/_installed.py DESTINATION ${dir}/velquist)
endfunction()
