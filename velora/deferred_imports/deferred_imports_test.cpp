/*
 * Tests LazyModule, a handle that opens a shared object only when a member is first read, written
 * or listed, and the published talib handle. Most cases use the system math library. They check
 * that the first access loads and looks members up in the library, and that the text form then
 * changes. A failed load raises ImportError on every use and is retried. Reserved names stay on
 * the wrapper, a written member is seen by other handles of the same object, and a first use raced
 * from several threads logs one load.
 */
#include "velora/deferred_imports.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "velora/core/error.hpp"
#include "velora/core/log.hpp"

namespace deferred_imports_test {

namespace di = velora::deferred_imports;
using di::LazyModule;

namespace {

// A shared-object name the tests treat as absent, so every load through it fails with ImportError.
constexpr const char* kMissing = "libvelora_no_such_object.so.9";

// Runs fn and returns the text of the ImportError it raised, or a marker string when it raised
// none; any other exception passes through to the test.
std::string import_error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const velora::ImportError& e) {
    return e.what();
  }
  return "<no ImportError>";
}

}  // namespace

TEST(LazyModule, LoadsOnFirstMemberReadAndForwards) {
  LazyModule libm("libm.so.6");
  // Building the handle does no work: before any member access it reports not loaded, names itself
  // in the text form and has no module.
  EXPECT_FALSE(libm.loaded());
  EXPECT_EQ(libm.repr(), "<LazyModule 'libm.so.6' (not loaded yet)>");
  EXPECT_EQ(libm.module(), nullptr);

  // Reading a typed function is the first member access, so it triggers the load.
  auto* cos_fn = libm.function<double(double)>("cos");
  ASSERT_NE(cos_fn, nullptr);
  EXPECT_DOUBLE_EQ(cos_fn(0.0), 1.0);
  ASSERT_TRUE(libm.loaded());
  // Two calls to module() give the same handle, so the load is not repeated.
  EXPECT_EQ(libm.module()->handle(), libm.module()->handle());
  // The text form is now the module's own: name and the file the loader found.
  const std::string text = libm.repr();
  EXPECT_TRUE(text.starts_with("<module 'libm.so.6' from '/")) << text;
  EXPECT_NE(text.find("libm.so.6'>"), std::string::npos) << text;

  // The load succeeded, so an unknown member is an AttributeError rather than an ImportError.
  EXPECT_THROW(libm.getattr("no_such_member_anywhere"), velora::AttributeError);
  // Found only in an object libm depends on (the C library): not a member of libm.
  EXPECT_THROW(libm.getattr("printf"), velora::AttributeError);
  // dir() is searched with binary_search, which is only valid because the names come back sorted.
  const auto names = libm.dir();
  EXPECT_FALSE(std::binary_search(names.begin(), names.end(), "printf"));
  EXPECT_TRUE(std::binary_search(names.begin(), names.end(), "cos"));
  EXPECT_TRUE(std::binary_search(names.begin(), names.end(), "sqrt"));
}

TEST(LazyModule, FirstLoadWritesOneDebugMessage) {
  // CaptureLog records what the logger named "lazy." plus the module name writes during the test.
  velora::log::CaptureLog capture("lazy.libm.so.6");
  LazyModule libm("libm.so.6");
  // Construction alone writes nothing.
  EXPECT_TRUE(capture.records().empty());
  libm.getattr("sin");
  libm.getattr("cos");
  libm.dir();
  const auto records = capture.records();
  // Three accesses give exactly one record, because only the successful first load logs.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "首次导入完成：libm.so.6");
  EXPECT_EQ(records[0].logger, "lazy.libm.so.6");
  EXPECT_EQ(records[0].level, spdlog::level::debug);
  EXPECT_EQ(libm.logger()->name(), "lazy.libm.so.6");
}

TEST(LazyModule, FailedLoadRaisesEachTimeAndRetries) {
  velora::log::CaptureLog capture(std::string("lazy.") + kMissing);
  LazyModule missing(kMissing);  // creating it is no error
  const std::string prefix = std::string("懒加载失败：无法导入 ") + kMissing + " - ";
  // Two attempts show that a failure is not cached: each use tries the load again and raises
  // again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::string message = import_error_of([&] { missing.getattr("anything"); });
    EXPECT_TRUE(message.starts_with(prefix)) << message;
    EXPECT_NE(message.find("cannot open shared object file"), std::string::npos) << message;
    EXPECT_FALSE(missing.loaded());
  }
  EXPECT_TRUE(import_error_of([&] { missing.dir(); }).starts_with(prefix));
  // setattr also loads first, so on a failed load it raises ImportError and stores nothing.
  EXPECT_TRUE(import_error_of([&] { missing.setattr("x", nullptr); }).starts_with(prefix));
  EXPECT_EQ(missing.repr(), std::string("<LazyModule '") + kMissing + "' (not loaded yet)>");
  EXPECT_TRUE(capture.records().empty());  // nothing logged on failure

  // The retry is real: once the file to open is valid, the next use loads.
  missing.set_import_args({.file = "libm.so.6"});
  EXPECT_NE(missing.getattr("cos"), nullptr);
  EXPECT_TRUE(missing.loaded());
  EXPECT_EQ(capture.messages(), std::vector<std::string>{std::string("首次导入完成：") + kMissing});
}

TEST(LazyModule, EagerConstructionLoadsOrRaises) {
  // A second argument of false loads in the constructor instead of waiting for first use.
  LazyModule eager("libm.so.6", false);
  EXPECT_TRUE(eager.loaded());
  EXPECT_FALSE(eager.delay_until_use());
  // An eager load that fails throws out of the constructor itself.
  const std::string message = import_error_of([] { LazyModule bad(kMissing, false); });
  EXPECT_TRUE(message.starts_with(std::string("懒加载失败：无法导入 ") + kMissing + " - ")) << message;
  // An empty name constructs lazily without error; the failure comes at dir(), and its message has
  // the empty name between two spaces.
  EXPECT_TRUE(import_error_of([] { LazyModule empty(""); empty.dir(); }).starts_with("懒加载失败：无法导入  - "));
}

TEST(LazyModule, ReservedNamesStayOnTheWrapper) {
  LazyModule handle("libm.so.6");
  auto other_logger = velora::log::get("lazy.renamed");
  // Changing the logger, name and delay flag goes through setters that do not trigger a load, as
  // the following check shows.
  handle.set_logger(other_logger);
  handle.set_name("renamed");
  handle.set_delay_until_use(true);
  EXPECT_FALSE(handle.loaded());
  EXPECT_EQ(handle.repr(), "<LazyModule 'renamed' (not loaded yet)>");
  EXPECT_EQ(handle.logger(), other_logger);
  // Every reserved name is refused by setattr with AttributeError, and the refusal does not load
  // the module.
  for (const char* reserved : {"_name", "_module", "_delay_until_use", "_import_args", "_logger", "__dict__"}) {
    EXPECT_TRUE(LazyModule::is_reserved(reserved)) << reserved;
    EXPECT_THROW(handle.setattr(reserved, nullptr), velora::AttributeError) << reserved;
  }
  EXPECT_FALSE(handle.loaded());
  // Only the exact listed names are reserved; a similar underscored name is not.
  EXPECT_FALSE(LazyModule::is_reserved("_real_module"));
}

TEST(LazyModule, WrittenMemberGoesToTheModule) {
  // Static, so the stored address stays valid beyond this test body.
  static int marker = 42;
  LazyModule writer("libm.so.6");
  writer.setattr("velora_marker", &marker);  // loads first
  EXPECT_TRUE(writer.loaded());
  // Another handle of the same object sees the member; the written value wins over a symbol.
  LazyModule reader("libm.so.6", true, {.file = "libm.so.6"});
  EXPECT_EQ(reader.getattr("velora_marker"), &marker);
  const auto names = reader.dir();
  EXPECT_TRUE(std::binary_search(names.begin(), names.end(), "velora_marker"));
  EXPECT_EQ(reader.module()->find("velora_marker"), &marker);
}

TEST(LazyModule, ConcurrentFirstUseLoadsOnce) {
  velora::log::CaptureLog capture("lazy.libm.so.6");
  LazyModule shared("libm.so.6");
  std::vector<std::thread> threads;
  // Eight threads race on the first getattr; one captured record shows that the load ran once.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { shared.getattr("cos"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(capture.records().size(), 1u);
}

TEST(Talib, NamesTheIndicatorLibrary) {
  auto& handle = di::talib();
  // talib() returns the same object on every call.
  EXPECT_EQ(&handle, &di::talib());
  EXPECT_EQ(handle.name(), "talib");
  EXPECT_TRUE(handle.delay_until_use());
  EXPECT_EQ(handle.import_args().file, di::TALIB_SHARED_OBJECT);
  EXPECT_EQ(handle.logger()->name(), "lazy.talib");

  // A fresh handle of the same kind shows the unloaded text form, then loads the library.
  LazyModule fresh("talib", true, {.file = std::string(di::TALIB_SHARED_OBJECT)});
  EXPECT_EQ(fresh.repr(), "<LazyModule 'talib' (not loaded yet)>");
  // _import() loads explicitly, without any member access.
  EXPECT_NO_THROW(fresh._import());
  EXPECT_NE(fresh.repr().find("libvelora_ta.so"), std::string::npos) << fresh.repr();

  // The indicator functions are found through the published handle.
  using Ema = int(int, int, const double*, int, int*, int*, double*);
  auto* ema = handle.function<Ema>("TA_EMA");
  ASSERT_NE(ema, nullptr);
  const auto names = handle.dir();
  EXPECT_TRUE(std::binary_search(names.begin(), names.end(), "TA_EMA"));
}

}  // namespace deferred_imports_test
