// The Secret Service backend against a real gnome-keyring-daemon on a private D-Bus session.
//
// main() runs the binary again under dbus-run-session with a bus configuration that activates nothing, so
// the tests decide when a keyring daemon exists. Each keyring test starts a headless daemon whose login
// keyring is created unlocked, in a scratch home directory. Without those programs every test is skipped,
// saying which program is missing.

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/file.h"
#include "core/base/tempdir.h"
#include "core/platform/secret/secret.h"
#include "core/platform/secret/keyring_testing.h"
#include "core/platform/secret/secret_service.h"

extern char** environ;

namespace quorl::secret {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kModeVar = "QUORL_SECRET_TEST_BUS";
constexpr const char* kConfVar = "QUORL_SECRET_TEST_CONF";

std::string& skipReason() {
  static std::string reason;
  return reason;
}

std::string mode() {
  const char* m = ::getenv(kModeVar);
  return m ? m : "";
}

bool onPath(const std::string& program) {
  const char* path = ::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(start, end - start)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

using base::TempDir;

using secret::testing::cstrings;
using secret::testing::environWith;
using secret::testing::KeyringDaemon;
using secret::testing::pollFor;
using secret::testing::secretsNameOwned;
using secret::testing::writePrivateBusConfig;

bool isUnavailable(const base::Error& err) { return err && !err.is(ErrSecretNotFound); }

// The object paths of the items of the service and name that the service holds, locked or not; nothing when
// the service cannot be asked.
std::optional<std::vector<std::string>> itemPaths(const std::string& service, std::string_view name) {
  SecretService* svc = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, nullptr);
  if (!svc) return std::nullopt;
  std::vector<std::string> paths;
  std::string account(name);
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attrs, const_cast<char*>("account"), account.data());
  GList* items = secret_service_search_sync(svc, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, nullptr);
  for (GList* l = items; l; l = l->next) paths.emplace_back(g_dbus_proxy_get_object_path(G_DBUS_PROXY(l->data)));
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attrs);
  g_object_unref(svc);
  return paths;
}

// How many there are, -1 when the service cannot be asked.
int countItems(const std::string& service, std::string_view name) {
  auto paths = itemPaths(service, name);
  return paths ? static_cast<int>(paths->size()) : -1;
}

// Stores a copy of an item the way the store would, but in the keyring of the given alias; the object path of
// that keyring, or empty on failure.
std::string putCopyIn(const char* alias, const std::string& service, std::string_view name, const char* value) {
  SecretService* svc =
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);
  if (!svc) return {};
  std::string home;
  SecretCollection* coll = secret_collection_for_alias_sync(svc, alias, SECRET_COLLECTION_NONE, nullptr, nullptr);
  if (coll) {
    static const SecretSchema kSchema = [] {
      SecretSchema v{};
      v.name = "quorl.secret";
      v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
      v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
      return v;
    }();
    std::string account(name);
    GHashTable* attrs =
        secret_attributes_build(&kSchema, "service", service.c_str(), "account", account.c_str(), nullptr);
    SecretValue* secret = secret_value_new(value, -1, "application/octet-stream");
    SecretItem* item =
        secret_item_create_sync(coll, &kSchema, attrs, "copy", secret, SECRET_ITEM_CREATE_NONE, nullptr, nullptr);
    if (item) {
      home = g_dbus_proxy_get_object_path(G_DBUS_PROXY(coll));
      g_object_unref(item);
    }
    secret_value_unref(secret);
    g_hash_table_unref(attrs);
    g_object_unref(coll);
  }
  g_object_unref(svc);
  return home;
}

// Locks the default keyring, as a screen lock or a user would.
bool lockDefaultKeyring() {
  SecretService* svc =
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);
  if (!svc) return false;
  SecretCollection* coll =
      secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
  bool ok = false;
  if (coll) {
    GList* objects = g_list_append(nullptr, coll);
    ok = secret_service_lock_sync(svc, objects, nullptr, nullptr, nullptr) == 1;
    g_list_free(objects);
    g_object_unref(coll);
  }
  g_object_unref(svc);
  return ok;
}

// A Secret Service provider whose one collection is locked and which, like some providers do, leaves the
// items of a locked collection out of every search: a search always finds nothing. Served on a connection of
// its own from a thread of its own, so that the store under test talks to it over the bus as to any provider.
class HidingProvider {
 public:
  static constexpr const char* kCollection = "/org/freedesktop/secrets/collection/login";

  bool start(std::string& why) {
    thread_ = std::thread([this] { run(); });
    if (!pollFor(secretsNameOwned, 10s)) {
      why = "the hiding provider did not register org.freedesktop.secrets";
      return false;
    }
    return true;
  }

  ~HidingProvider() {
    if (thread_.joinable()) {
      while (!loopRunning_.load()) std::this_thread::sleep_for(1ms);
      g_main_context_invoke(
          ctx_,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
      thread_.join();
      pollFor([] { return !secretsNameOwned(); }, 5s);
    }
  }

 private:
  static constexpr const char* kXml = R"(<node>
  <interface name='org.freedesktop.Secret.Service'>
    <method name='OpenSession'>
      <arg type='s' direction='in'/><arg type='v' direction='in'/>
      <arg type='v' direction='out'/><arg type='o' direction='out'/>
    </method>
    <method name='SearchItems'>
      <arg type='a{ss}' direction='in'/><arg type='ao' direction='out'/><arg type='ao' direction='out'/>
    </method>
    <method name='ReadAlias'><arg type='s' direction='in'/><arg type='o' direction='out'/></method>
    <property name='Collections' type='ao' access='read'/>
  </interface>
  <interface name='org.freedesktop.Secret.Collection'>
    <method name='SearchItems'><arg type='a{ss}' direction='in'/><arg type='ao' direction='out'/></method>
    <property name='Items' type='ao' access='read'/>
    <property name='Label' type='s' access='read'/>
    <property name='Locked' type='b' access='read'/>
    <property name='Created' type='t' access='read'/>
    <property name='Modified' type='t' access='read'/>
  </interface>
</node>)";

  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer) {
    std::string m = method;
    if (m == "OpenSession") {
      const gchar* algorithm = nullptr;
      GVariant* input = nullptr;
      g_variant_get(params, "(&sv)", &algorithm, &input);
      g_variant_unref(input);
      if (std::string(algorithm) != "plain") {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.NotSupported", "plain only");
        return;
      }
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(vo)", g_variant_new_string(""), "/org/freedesktop/secrets/session/s1"));
    } else if (m == "SearchItems" && std::string(iface) == "org.freedesktop.Secret.Service") {
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(@ao@ao)", g_variant_new_objv(nullptr, 0), g_variant_new_objv(nullptr, 0)));
    } else if (m == "SearchItems") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(@ao)", g_variant_new_objv(nullptr, 0)));
    } else if (m == "ReadAlias") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", kCollection));
    } else {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.NotSupported", method);
    }
  }

  static GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                         GError** error, gpointer) {
    std::string p = property;
    if (p == "Collections") {
      const gchar* paths[] = {kCollection};
      return g_variant_new_objv(paths, 1);
    }
    if (p == "Items") return g_variant_new_objv(nullptr, 0);
    if (p == "Label") return g_variant_new_string("Login");
    if (p == "Locked") return g_variant_new_boolean(TRUE);
    if (p == "Created" || p == "Modified") return g_variant_new_uint64(0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  void run() {
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    loop_ = g_main_loop_new(ctx_, FALSE);
    GError* err = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    GDBusConnection* conn = address
                                ? g_dbus_connection_new_for_address_sync(
                                      address,
                                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                      nullptr, nullptr, &err)
                                : nullptr;
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, &err);
    guint owner = 0;
    if (conn && node) {
      static const GDBusInterfaceVTable vtable = {onCall, onGet, nullptr, {}};
      g_dbus_connection_register_object(conn, "/org/freedesktop/secrets", node->interfaces[0], &vtable, nullptr,
                                        nullptr, nullptr);
      g_dbus_connection_register_object(conn, kCollection, node->interfaces[1], &vtable, nullptr, nullptr, nullptr);
      owner = g_bus_own_name_on_connection(conn, "org.freedesktop.secrets", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                           nullptr, nullptr, nullptr);
    }
    g_clear_error(&err);
    loopRunning_ = true;
    g_main_loop_run(loop_);
    if (owner) g_bus_unown_name(owner);
    if (node) g_dbus_node_info_unref(node);
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }

  std::thread thread_;
  std::atomic<bool> loopRunning_{false};
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
};

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!skipReason().empty()) GTEST_SKIP() << skipReason();
    if (mode() != "session") GTEST_SKIP() << "only inside the private D-Bus session";
  }
};

class WithKeyring : public SecretServiceTest {
 protected:
  void SetUp() override {
    SecretServiceTest::SetUp();
    if (IsSkipped()) return;
    std::string why;
    daemon_ = std::make_unique<KeyringDaemon>();
    ASSERT_TRUE(daemon_->start(why)) << why;
  }
  void TearDown() override { daemon_.reset(); }

  std::unique_ptr<KeyringDaemon> daemon_;
};

TEST_F(SecretServiceTest, NoDaemonIsUnavailableNeverNotFound) {
  ASSERT_FALSE(secretsNameOwned());
  SecretServiceStore store("quorl:0000000000000000");
  auto got = store.Get("hw_secret");
  ASSERT_FALSE(got);
  EXPECT_TRUE(isUnavailable(got.error())) << got.error().text();
  EXPECT_TRUE(isUnavailable(store.Delete("hw_secret")));
  EXPECT_TRUE(isUnavailable(store.Set("hw_secret", base::bytesOf("x"))));

  TempDir dir;
  auto opened = Open(dir.path().string());
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().is(ErrStorageUnavailable));
  EXPECT_EQ(opened.error().text().rfind("secret: secret-service: secure storage unavailable: ", 0), 0u)
      << opened.error().text();
}

TEST_F(WithKeyring, ValuesNotFoundAndReplacement) {
  TempDir dir;
  auto opened = Open(dir.path().string());
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_FALSE(opened->insecure);
  SecretStore& store = *opened->store;

  EXPECT_TRUE(store.Get("hw_secret").error().is(ErrSecretNotFound));
  EXPECT_FALSE(store.Delete("hw_secret"));
  EXPECT_FALSE(fs::exists(dir.path() / "secret-backend"));

  const uint8_t raw[] = {0, 1, 2, 0xff, 0, 42};
  ASSERT_FALSE(store.Set("hw_secret", raw));
  auto got = store.Get("hw_secret");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(std::equal(got->span().begin(), got->span().end(), std::begin(raw), std::end(raw)));
  EXPECT_EQ(*base::readFile(dir.path() / "secret-backend"), "secret-service\n");

  ASSERT_FALSE(store.Set("hw_secret", base::bytesOf("second")));
  EXPECT_EQ(store.Get("hw_secret")->view(), "second");
  EXPECT_EQ(countItems(ServiceName(dir.path().string()), "hw_secret"), 1);
  ASSERT_FALSE(store.Set("failed_count", {}));
  EXPECT_TRUE(store.Get("failed_count")->empty());

  // Another data directory has its own items.
  SecretServiceStore other(ServiceName(dir.path().string() + "/"));
  EXPECT_TRUE(other.Get("hw_secret").error().is(ErrSecretNotFound));

  ASSERT_FALSE(store.Delete("hw_secret"));
  EXPECT_TRUE(store.Get("hw_secret").error().is(ErrSecretNotFound));
  EXPECT_EQ(countItems(ServiceName(dir.path().string()), "hw_secret"), 0);
}

// A copy outside the default keyring (left by an older program or another tool) is replaced too: a set leaves
// exactly one item, in the default keyring, whether the default keyring held a copy as well or not.
TEST_F(WithKeyring, SetLeavesOneCopyInTheDefaultKeyring) {
  for (bool alsoInDefault : {false, true}) {
    SCOPED_TRACE(alsoInDefault ? "copies in both keyrings" : "a copy in another keyring only");
    const std::string service = alsoInDefault ? "quorl:2222222222222222" : "quorl:3333333333333333";
    SecretServiceStore store(service);
    if (alsoInDefault) {
      ASSERT_FALSE(store.Set("failed_count", base::bytesOf("1")));
    }
    const std::string other = putCopyIn(SECRET_COLLECTION_SESSION, service, "failed_count", "2");
    ASSERT_FALSE(other.empty()) << "the keyring daemon has no session keyring";
    ASSERT_EQ(countItems(service, "failed_count"), alsoInDefault ? 2 : 1);

    ASSERT_FALSE(store.Set("failed_count", base::bytesOf("0")));
    EXPECT_EQ(store.Get("failed_count")->view(), "0");
    const auto paths = itemPaths(service, "failed_count").value_or(std::vector<std::string>{});
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_FALSE(paths[0].starts_with(other + "/")) << paths[0];
  }
}

// A locked keyring hides its items from a plain lookup and ignores deletes of them; here every operation
// must report the store unavailable, and the item must survive.
TEST_F(WithKeyring, LockedKeyringIsUnavailableNeverNotFound) {
  SecretServiceStore store("quorl:1111111111111111");
  ASSERT_FALSE(store.Set("hw_secret", base::bytesOf("device secret")));
  ASSERT_TRUE(lockDefaultKeyring());

  auto got = store.Get("hw_secret");
  ASSERT_FALSE(got);
  EXPECT_TRUE(isUnavailable(got.error())) << got.error().text();
  EXPECT_NE(got.error().text().find("locked"), std::string::npos) << got.error().text();
  Error del = store.Delete("hw_secret");
  EXPECT_TRUE(isUnavailable(del)) << del.text();
  EXPECT_TRUE(isUnavailable(store.Set("hw_secret", base::bytesOf("new"))));
  EXPECT_TRUE(isUnavailable(store.Set("failed_count", base::bytesOf("1"))));
  EXPECT_EQ(countItems("quorl:1111111111111111", "hw_secret"), 1);
  EXPECT_TRUE(got.error().is(ErrStorageUnavailable)) << got.error().text();
  // Nothing found while a keyring is locked proves nothing: the keyring may be hiding it.
  auto other = store.Get("proxy_password");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is(ErrStorageUnavailable)) << other.error().text();
}

// Whatever a provider does with locked items: one that hides them from every search still makes a lookup
// in vain "unavailable" while a collection is locked, never "not found".
TEST_F(SecretServiceTest, AProviderHidingLockedItemsIsUnavailableNeverNotFound) {
  ASSERT_FALSE(secretsNameOwned());
  HidingProvider provider;
  std::string why;
  ASSERT_TRUE(provider.start(why)) << why;
  SecretServiceStore store("quorl:3333333333333333");
  auto got = store.Get("hw_secret");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrStorageUnavailable)) << got.error().text();
  Error del = store.Delete("hw_secret");
  EXPECT_TRUE(del.is(ErrStorageUnavailable)) << del.text();
  Error set = store.Set("hw_secret", base::bytesOf("x"));
  EXPECT_TRUE(set.is(ErrStorageUnavailable)) << set.text();
}

// No session bus at all: run in a child whose bus address leads nowhere.
TEST(SecretServiceNoBus, IsUnavailable) {
  if (mode() == "nobus") {
    SecretServiceStore store("quorl:2222222222222222");
    auto got = store.Get("hw_secret");
    ASSERT_FALSE(got);
    EXPECT_TRUE(isUnavailable(got.error())) << got.error().text();
    EXPECT_TRUE(isUnavailable(store.Set("hw_secret", base::bytesOf("x"))));
    EXPECT_TRUE(isUnavailable(store.Delete("hw_secret")));
    return;
  }
  TempDir dir;
  std::string address = "unix:path=" + (dir.path() / "no-bus").string();
  auto env = environWith({{kModeVar, "nobus"}, {"DBUS_SESSION_BUS_ADDRESS", address.c_str()}, {"DISPLAY", nullptr}});
  auto envp = cstrings(env);
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=SecretServiceNoBus.IsUnavailable"};
  auto argv = cstrings(args);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

// Runs the binary again under dbus-run-session with a bus that activates no service.
void reexecUnderPrivateBus(char** argv) {
  for (const char* program : {"dbus-run-session", "dbus-daemon", "gnome-keyring-daemon"}) {
    if (!onPath(program)) {
      skipReason() = std::string(program) + " is not installed (packages dbus, gnome-keyring)";
      return;
    }
  }
  std::string tmpl = (fs::temp_directory_path() / "quorl-bus-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    skipReason() = "cannot create a directory for the bus configuration";
    return;
  }
  const fs::path conf = writePrivateBusConfig(tmpl);
  ::setenv(kModeVar, "session", 1);
  ::setenv(kConfVar, tmpl.c_str(), 1);
  std::string confArg = "--config-file=" + conf.string();
  std::error_code ec;
  std::string self = fs::read_symlink("/proc/self/exe", ec).string();
  std::vector<std::string> args = {"dbus-run-session", confArg, "--", self};
  for (char** a = argv + 1; *a; ++a) args.push_back(*a);
  auto cargs = cstrings(args);
  ::execvp("dbus-run-session", cargs.data());
  skipReason() = "cannot run dbus-run-session";
  ::unsetenv(kModeVar);
}

}  // namespace
}  // namespace quorl::secret

int main(int argc, char** argv) {
  using namespace quorl::secret;
  if (mode().empty()) reexecUnderPrivateBus(argv);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  if (const char* conf = ::getenv(kConfVar); conf && mode() == "session") {
    std::error_code ec;
    fs::remove_all(conf, ec);
  }
  return rc;
}
