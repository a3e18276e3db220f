# Compiles one-line probes with the exact command of a real source (taken
# from compile_commands.json) and checks which includes are refused.
#
#   cmake -DCOMMANDS=FILE -DSOURCE_ROOT=DIR -DWORK=DIR -P check_includes.cmake
#
# Each case: the source whose flags the probe takes, the header it includes,
# and whether that must compile ("public") or fail ("refused").  A refused
# header must exist, so that a misspelt name cannot pass for a refusal; the
# public cases show that the probe itself compiles.
set(cases
	# The checker tool: the core's tool interface, not its classes.
	"tools/kelfsck.cpp|core/volume_summary.h|public"
	"tools/kelfsck.cpp|core/kernel_interface.h|public"
	"tools/kelfsck.cpp|core/Volume.h|refused"
	"tools/kelfsck.cpp|core/BlockAllocator.h|refused"
	"tools/kelfsck.cpp|cache/cache_internal.h|refused"
	"tools/kelfsck.cpp|kernel/vnode.h|refused"
	# The daemon: the add-on host and the kernel's system calls only.
	"tools/fuse/FuseOperations.cpp|addon/loader.h|public"
	"tools/fuse/FuseOperations.cpp|kernel/syscalls.h|public"
	"tools/fuse/FuseOperations.cpp|kernel/vnode.h|refused"
	"tools/fuse/FuseOperations.cpp|kernel/nspace.h|refused"
	"tools/fuse/FuseOperations.cpp|core/Inode.h|refused"
	"tools/fuse/FuseOperations.cpp|core/kernel_interface_entry.h|refused"
	"tools/fuse/VolumeHost.cpp|core/Volume.h|refused"
	"tools/fuse/image_check.cpp|core/kel.h|public"
	"tools/fuse/image_check.cpp|core/Journal.h|refused"
	# The add-on host reaches the vnode table through the kernel's host
	# interface.
	"addon/loader.cpp|kernel/host_vnodes.h|public"
	"addon/loader.cpp|kernel/vnode.h|refused"
	"addon/loader.cpp|core/Volume.h|refused"
	# The shell: the core's operations table, not its classes; nothing above.
	"shell/kelcli.cpp|core/kernel_interface.h|public"
	"shell/kelcli.cpp|core/Volume.h|refused"
	"shell/kelcli.cpp|kernel/path.h|refused"
	"shell/kelcli.cpp|tools/Formatter.h|refused"
	# The core sees all of itself and nothing above it.
	"core/Volume.cpp|core/Inode.h|public"
	"core/Volume.cpp|cache/cache.h|public"
	"core/Volume.cpp|cache/cache_internal.h|refused"
	"core/Volume.cpp|kernel/vnode.h|refused"
	"core/Volume.cpp|shell/kelcli.h|refused"
	"core/Volume.cpp|addon/loader.h|refused"
	"core/Volume.cpp|tools/fuse/VolumeHost.h|refused"
	# The cache and the platform: nothing above them.
	"cache/cache.cpp|kernel/lock.h|public"
	"cache/cache.cpp|core/kel.h|refused"
	"platform/status.cpp|platform/types.h|public"
	"platform/status.cpp|kernel/fsproto.h|refused"
)

file(READ ${COMMANDS} json)
string(JSON count LENGTH "${json}")
math(EXPR last "${count} - 1")

# command_of(SOURCE OUT): the compile command of SOURCE, as an argument list.
function(command_of source out)
	foreach(i RANGE ${last})
		string(JSON file GET "${json}" ${i} file)
		if(file STREQUAL "${SOURCE_ROOT}/${source}")
			string(JSON directory GET "${json}" ${i} directory)
			string(JSON command GET "${json}" ${i} command)
			separate_arguments(arguments UNIX_COMMAND "${command}")
			set(${out} "${arguments}" PARENT_SCOPE)
			set(${out}_directory "${directory}" PARENT_SCOPE)
			return()
		endif()
	endforeach()
	message(FATAL_ERROR "no compile command for ${source} in ${COMMANDS}")
endfunction()

# probe_command(ARGUMENTS SOURCE PROBE OUT): ARGUMENTS with the probe in place
# of SOURCE, checking syntax only, writing no object or dependency file.
function(probe_command arguments source probe out)
	set(result)
	set(skip 0)
	foreach(argument IN LISTS arguments)
		if(skip)
			set(skip 0)
		elseif(argument MATCHES "^-(o|MT|MF|MQ)$")
			set(skip 1)
		elseif(argument MATCHES "^-(MD|MMD|c)$")
		elseif(argument STREQUAL "${SOURCE_ROOT}/${source}")
			list(APPEND result ${probe})
		else()
			list(APPEND result "${argument}")
		endif()
	endforeach()
	list(APPEND result -fsyntax-only)
	set(${out} "${result}" PARENT_SCOPE)
endfunction()

file(MAKE_DIRECTORY ${WORK})
set(failures 0)
set(number 0)
foreach(case IN LISTS cases)
	string(REPLACE "|" ";" fields "${case}")
	list(GET fields 0 source)
	list(GET fields 1 header)
	list(GET fields 2 expected)
	if(NOT EXISTS ${SOURCE_ROOT}/${header})
		message(SEND_ERROR "${header} does not exist: the case proves nothing")
		math(EXPR failures "${failures} + 1")
		continue()
	endif()

	math(EXPR number "${number} + 1")
	set(probe ${WORK}/probe${number}.cpp)
	file(WRITE ${probe} "#include \"${header}\"\n")
	command_of(${source} arguments)
	probe_command("${arguments}" ${source} ${probe} probe_arguments)
	execute_process(COMMAND ${probe_arguments}
		WORKING_DIRECTORY ${arguments_directory}
		RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)

	if(status EQUAL 0)
		set(got public)
	elseif(output MATCHES "${header}: No such file|'${header}' file not found")
		set(got refused)
	else()
		set(got "failed otherwise")
	endif()
	if(got STREQUAL expected)
		message(STATUS "${source} including ${header}: ${got}")
	else()
		message(SEND_ERROR "${source} including ${header}: ${got}, expected ${expected}\n${output}")
		math(EXPR failures "${failures} + 1")
	endif()
endforeach()
if(failures GREATER 0)
	message(FATAL_ERROR "${failures} include cases went the wrong way")
endif()
