# vlm_git_build_id(<out_var>): the build identifier of the programs, the first
# 32 hexadecimal digits of the git commit the source tree is checked out at
# when the tree is configured; 32 zeros when the source is not a git checkout
# (or git is missing). The files git moves when HEAD changes are added to the
# configure dependencies, so a build after a new commit or a checkout
# configures again and takes the new identifier.
function(vlm_git_build_id out_var)
  set(_id "00000000000000000000000000000000")
  find_program(VLM_GIT git)
  if(VLM_GIT)
    execute_process(COMMAND ${VLM_GIT} rev-parse --show-toplevel HEAD
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE _out RESULT_VARIABLE _rc ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(_rc EQUAL 0)
      string(REPLACE "\n" ";" _lines "${_out}")
      list(GET _lines 0 _top)
      list(GET _lines 1 _commit)
      file(REAL_PATH "${_top}" _top)
      file(REAL_PATH "${PROJECT_SOURCE_DIR}" _src)
      if(_top STREQUAL _src AND _commit MATCHES "^[0-9a-f]+$")
        string(SUBSTRING "${_commit}" 0 32 _id)
        execute_process(COMMAND ${VLM_GIT} rev-parse --symbolic-full-name HEAD
                        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                        OUTPUT_VARIABLE _ref ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
        set(_watch HEAD packed-refs)
        if(_ref MATCHES "^refs/")
          list(APPEND _watch ${_ref})
        endif()
        foreach(_w IN LISTS _watch)
          execute_process(COMMAND ${VLM_GIT} rev-parse --git-path ${_w}
                          WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                          OUTPUT_VARIABLE _p ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
          get_filename_component(_p "${_p}" ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
          if(EXISTS "${_p}")
            set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_p}")
          endif()
        endforeach()
      endif()
    endif()
  endif()
  set(${out_var} ${_id} PARENT_SCOPE)
endfunction()
