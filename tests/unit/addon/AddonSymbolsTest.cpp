// The packaging of kelfs.so, read from its dynamic symbol table: it exports
// the table and the version alone, takes every kernel service, cache call and
// platform service from whatever loads it, and links nothing of ours.
#include "tests/unit/addon/SymbolTable.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using kel_test::dynamic_symbol;
using kel_test::read_dynamic_symbols;

// Services the core calls that the add-on must take from the kernel.  The
// shell's counterparts (spawn_thread, debugger) must not appear at all.
const char* const kImportedServices[] = {
	// vnode services
	"new_vnode", "get_vnode", "put_vnode", "remove_vnode",
	// block cache
	"init_cache_for_device", "get_block", "release_block", "cached_write_locked",
	"flush_device", "remove_cached_device_blocks",
	// semaphores and threads, the add-on's kind
	"create_sem", "delete_sem", "acquire_sem", "release_sem", "set_sem_owner",
	"spawn_kernel_thread", "resume_thread",
	// debugger and output, the add-on's kind
	"kernel_debugger", "platform::vdprintf",
};

const char* const kShellOnlyServices[] = {"spawn_thread", "debugger"};

class KelfsSymbols : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(read_dynamic_symbols(KELFS_PATH, &fSymbols, &fError)) << fError;
		ASSERT_FALSE(fSymbols.empty()) << "no dynamic symbols read from " << KELFS_PATH;
	}

	std::set<std::string> Undefined() const
	{
		std::set<std::string> names;
		for (const dynamic_symbol& symbol : fSymbols) {
			if (!symbol.defined)
				names.insert(symbol.base_name);
		}
		return names;
	}

	std::vector<dynamic_symbol> fSymbols;
	std::string fError;
};

TEST_F(KelfsSymbols, ExportsExactlyTheTableAndTheVersion)
{
	std::set<std::string> defined;
	for (const dynamic_symbol& symbol : fSymbols) {
		if (!symbol.defined)
			continue;
		defined.insert(symbol.name);
		// Both are data the kernel reads, not functions.
		EXPECT_TRUE(symbol.type == 'D' || symbol.type == 'B' || symbol.type == 'R')
			<< symbol.name << " has type " << symbol.type;
	}
	EXPECT_EQ(defined, (std::set<std::string>{"api_version", "fs_entry"}));
}

TEST_F(KelfsSymbols, TakesTheKernelServicesFromItsLoader)
{
	std::set<std::string> undefined = Undefined();
	for (const char* service : kImportedServices)
		EXPECT_EQ(undefined.count(service), 1u) << service << " is not imported";
	for (const char* service : kShellOnlyServices)
		EXPECT_EQ(undefined.count(service), 0u) << service << " belongs to the shell's port";
}

// An import that neither the kernel nor the C/C++ runtime (the libraries it
// needs) provides is a piece of the core missing from the add-on, or a call
// into a layer it must not use; the kernel would refuse to load it.
TEST_F(KelfsSymbols, EveryImportComesFromTheKernelOrTheRuntime)
{
	std::vector<dynamic_symbol> kernel;
	std::string error;
	ASSERT_TRUE(read_dynamic_symbols(KELHOST_PATH, &kernel, &error)) << error;
	for (const char* service : kImportedServices)
		EXPECT_NE(kel_test::mangled_name_of(kernel, service), "")
			<< "the kernel does not provide " << service;

	std::vector<std::string> runtime;
	ASSERT_TRUE(kel_test::read_resolved_libraries(KELFS_PATH, &runtime, &error)) << error;
	ASSERT_FALSE(runtime.empty()) << "ldd resolved no library of " << KELFS_PATH;
	std::set<std::string> provided;
	std::vector<dynamic_symbol> symbols = kernel;
	for (const std::string& library : runtime) {
		std::vector<dynamic_symbol> more;
		ASSERT_TRUE(read_dynamic_symbols(library.c_str(), &more, &error)) << error;
		symbols.insert(symbols.end(), more.begin(), more.end());
	}
	for (const dynamic_symbol& symbol : symbols) {
		if (symbol.defined)
			provided.insert(symbol.name);
	}

	std::string orphans;
	for (const dynamic_symbol& symbol : fSymbols) {
		if (!symbol.defined && !symbol.weak && provided.count(symbol.name) == 0)
			orphans += "\n  " + symbol.demangled;
	}
	EXPECT_EQ(orphans, "") << "imports neither the kernel nor the runtime provides";
}

TEST(KelfsLinkage, NeedsNothingButTheRuntime)
{
	std::vector<std::string> needed;
	std::string error;
	ASSERT_TRUE(kel_test::read_needed_libraries(KELFS_PATH, &needed, &error)) << error;
	EXPECT_FALSE(needed.empty()) << "no NEEDED entries read: the C library at least is one";
	for (const std::string& library : needed)
		EXPECT_EQ(library.find("kel"), std::string::npos) << "kelfs.so links " << library;
}

}  // namespace
