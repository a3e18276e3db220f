# Include folders that hold each layer (platform, kernel, cache, core, shell,
# addon, tools) to the public headers of the layers below it.
#
# Headers are included by their layer-qualified path ("core/Volume.h"), but
# no target of a layer sees the source root.  The configure step makes, per
# layer, two folders of symbolic links in the build tree:
#
#   layers/LAYER/all/LAYER             the layer's source folder
#   layers/LAYER/public/LAYER/HEADER   each public header of the layer
#
# A target of the layer compiles with its "all" folder and hands only the
# "public" one to what links it.  A target of another layer therefore finds
# only the public headers of the libraries it links: `#include
# "core/Volume.h"` in a tool, or `#include "core/kel.h"` in the cache, does
# not compile.  The tests and benchmarks look inside every layer on purpose
# and keep the source root.

set(KEL_LAYERS_DIR ${CMAKE_BINARY_DIR}/layers)

# kel_link(LINK TARGET): LINK, a symbolic link to TARGET, made anew.
function(kel_link link target)
	if(IS_SYMLINK ${link} OR EXISTS ${link})
		file(REMOVE ${link})
	endif()
	file(CREATE_LINK ${target} ${link} SYMBOLIC)
endfunction()

# kel_layer_headers(LAYER HEADER...): declares the public headers of LAYER,
# by their paths inside its folder; links to headers no longer listed go.
function(kel_layer_headers layer)
	set(base ${KEL_LAYERS_DIR}/${layer})
	file(MAKE_DIRECTORY ${base}/all ${base}/public/${layer})
	kel_link(${base}/all/${layer} ${KEL_SOURCE_ROOT}/${layer})

	file(GLOB_RECURSE old LIST_DIRECTORIES false RELATIVE ${base}/public/${layer}
		${base}/public/${layer}/*)
	foreach(header IN LISTS old)
		if(NOT header IN_LIST ARGN)
			file(REMOVE ${base}/public/${layer}/${header})
		endif()
	endforeach()
	foreach(header IN LISTS ARGN)
		if(NOT EXISTS ${KEL_SOURCE_ROOT}/${layer}/${header})
			message(FATAL_ERROR "public header ${layer}/${header} does not exist")
		endif()
		get_filename_component(folder ${base}/public/${layer}/${header} DIRECTORY)
		file(MAKE_DIRECTORY ${folder})
		kel_link(${base}/public/${layer}/${header} ${KEL_SOURCE_ROOT}/${layer}/${header})
	endforeach()
endfunction()

# kel_layer_target(TARGET LAYER... [USES LAYER...])
#
# TARGET is built from sources of the LAYERs: it compiles with all of their
# headers and hands their public ones on.  USES names layers whose public
# headers TARGET includes without linking one of their libraries (their code
# is bound when the program is linked or the add-on loaded).
function(kel_layer_target target)
	cmake_parse_arguments(ARG "" "" "USES" ${ARGN})
	foreach(layer IN LISTS ARG_UNPARSED_ARGUMENTS)
		target_include_directories(${target} PRIVATE ${KEL_LAYERS_DIR}/${layer}/all)
	endforeach()
	foreach(layer IN LISTS ARG_UNPARSED_ARGUMENTS)
		target_include_directories(${target} INTERFACE ${KEL_LAYERS_DIR}/${layer}/public)
	endforeach()
	foreach(layer IN LISTS ARG_USES)
		target_include_directories(${target} PRIVATE ${KEL_LAYERS_DIR}/${layer}/public)
	endforeach()
endfunction()

kel_layer_headers(platform debug.h hostattr.h posio.h sem.h status.h thread.h types.h)
# The system calls, the file-system protocol, the start-up of a kernel and
# what its hosts and the cache use; the vnode table, name spaces, paths,
# descriptors, the root file system and the skip list stay inside.
kel_layer_headers(kernel fsproto.h syscalls.h initfs.h notify.h lock.h host_vnodes.h)
kel_layer_headers(cache cache.h)
# The on-disk format, the control codes, the operations table, what the
# checker tool asks of a mounted volume and the recovery every host runs.
kel_layer_headers(core kel.h kel_control.h kernel_interface.h volume_summary.h Recovery.h)
kel_layer_headers(shell)
kel_layer_headers(addon loader.h)
kel_layer_headers(tools Formatter.h)
