# The eBPF process source: its programs are compiled with clang for the BPF target and turned into
# a skeleton header by bpftool at build time (Debian packages clang, bpftool, libbpf-dev). Without
# them the Linux build keeps the netlink proc connector alone, and says so here.
option(OSKEL_WITH_BPF "Build the eBPF process source (needs clang, bpftool and libbpf-dev)" ON)
set(OSKEL_HAVE_BPF OFF)
if(OSKEL_WITH_BPF AND NOT WIN32 AND NOT OSKEL_CORE_ONLY)
  find_program(OSKEL_BPF_CLANG NAMES clang clang-14)
  find_program(OSKEL_BPFTOOL NAMES bpftool PATHS /usr/sbin /sbin)
  find_library(OSKEL_LIBBPF bpf)
  find_path(OSKEL_LIBBPF_INCLUDE bpf/libbpf.h)
  if(OSKEL_BPF_CLANG AND OSKEL_BPFTOOL AND OSKEL_LIBBPF AND OSKEL_LIBBPF_INCLUDE)
    set(OSKEL_HAVE_BPF ON)
  else()
    message(STATUS "eBPF process source left out: clang, bpftool or libbpf-dev not found "
                   "(scripts/deps.sh installs them)")
  endif()
endif()

# oskel_bpf_skeleton(<name> <source.bpf.c> <include dir> <out var>): <name>.skel.h in the build
# tree, from <source.bpf.c> compiled for the BPF target.
function(oskel_bpf_skeleton name source include_dir out_var)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/bpf)
  set(object ${dir}/${name}.bpf.o)
  set(skeleton ${dir}/${name}.skel.h)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
    set(arch arm64)
  else()
    set(arch x86)
  endif()
  file(GLOB headers ${include_dir}/*.h)
  add_custom_command(
    OUTPUT ${object}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${OSKEL_BPF_CLANG} -O2 -g -Wall -target bpf -D__TARGET_ARCH_${arch} -I${include_dir}
            -I${OSKEL_LIBBPF_INCLUDE} -c ${source} -o ${object}
    DEPENDS ${source} ${headers}
    COMMENT "Compiling the eBPF programs ${name}"
    VERBATIM)
  add_custom_command(
    OUTPUT ${skeleton}
    COMMAND ${OSKEL_BPFTOOL} gen skeleton ${object} name ${name} > ${skeleton}
    DEPENDS ${object}
    COMMENT "Generating the eBPF skeleton ${name}.skel.h"
    VERBATIM)
  set(${out_var} ${skeleton} PARENT_SCOPE)
endfunction()
