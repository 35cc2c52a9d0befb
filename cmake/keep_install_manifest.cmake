# For the scripts that ctest runs and that install the build being tested:
# build_dir/install_manifest.txt is the user's record of their own install,
# which their uninstall reads. A test's install overwrites it; these put it
# back as it was, the test's own record moved to `own`.
function(keep_install_manifest build_dir kept)
  file(REMOVE ${kept})
  if(EXISTS ${build_dir}/install_manifest.txt)
    file(COPY_FILE ${build_dir}/install_manifest.txt ${kept})
  endif()
endfunction()

function(restore_install_manifest build_dir kept own)
  if(EXISTS ${build_dir}/install_manifest.txt)
    file(RENAME ${build_dir}/install_manifest.txt ${own})
  endif()
  if(EXISTS ${kept})
    file(RENAME ${kept} ${build_dir}/install_manifest.txt)
  endif()
endfunction()
