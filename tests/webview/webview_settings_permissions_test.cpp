// The webview settings and permission handling over a web view whose every step can fail, in the
// fake shell; the real web view is tested in test_gtk_shell.
#include "capture_sink.hpp"
#include "fake_shell.hpp"
#include "webview_permissions/webview_permissions.hpp"
#include "webview_settings/webview_settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace palisor {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The tests look records up by these exact targets, so a record written under another target is
// missed by warnings() and infos() and shows only in records().
constexpr std::string_view kSettings = "palisor_lib::webview_settings";
constexpr std::string_view kPermissions = "palisor_lib::webview_permissions";

// An empty optional means the step succeeds; otherwise its text becomes the error, which the tests
// then expect at the end of the warning.
std::expected<void, std::string> outcome(const std::optional<std::string>& failure) {
  if (failure) return std::unexpected(*failure);
  return {};
}

// A web view that records what it was asked and fails where told.
class ScriptedWebView final : public shell::WebViewControl {
 public:
  // Each step reads its own failure when it is called, so a test can set or reset one between two
  // runs on the same view.
  std::optional<std::string> keys_failure, drops_failure, media_failure, handler_failure, store_api_failure,
      store_call_failure;
  // These hold the result of the latest call, not of any earlier one: a failing call sets its flag
  // back to false.
  bool keys_off = false, drops_off = false, media_on = false;
  std::vector<shell::PermissionHandler> handlers;
  std::vector<std::string> stored;
  std::vector<std::function<void(std::expected<void, std::string>)>> completions;

  std::expected<void, std::string> disable_browser_accelerator_keys() override {
    keys_off = !keys_failure;
    return outcome(keys_failure);
  }
  std::expected<void, std::string> disallow_external_drops() override {
    drops_off = !drops_failure;
    return outcome(drops_failure);
  }
  std::expected<void, std::string> enable_media_streams() override {
    media_on = !media_failure;
    return outcome(media_failure);
  }
  std::expected<void, std::string> add_permission_handler(shell::PermissionHandler handler) override {
    handlers.push_back(std::move(handler));  // kept even when told to fail: a failure must not drop it
    return outcome(handler_failure);
  }
  std::expected<void, std::string> permission_store_available() override { return outcome(store_api_failure); }
  // A store can fail in two ways: at once through the returned value, or later through the
  // completion. The origin is noted before either, so a refused attempt still appears in stored.
  std::expected<void, std::string> store_microphone_allow(
      const std::string& origin, std::function<void(std::expected<void, std::string>)> done) override {
    stored.push_back(origin);
    if (store_call_failure) return std::unexpected(*store_call_failure);
    // Kept, not called, so the test decides when the store finishes and with what result. A
    // refused call returns above and drops its completion.
    completions.push_back(std::move(done));
    return {};
  }
};

// A permission request whose kind, address and allow step can each be made to fail. The allowed
// flag turns true only when allow() succeeds, so it shows whether the request was really granted.
class ScriptedRequest final : public shell::PermissionRequest {
 public:
  ScriptedRequest(shell::PermissionKind kind, std::string uri) : kind_(kind), uri_(std::move(uri)) {}
  std::optional<std::string> kind_failure, uri_failure, allow_failure;
  bool allowed = false;

  std::expected<shell::PermissionKind, std::string> kind() const override {
    if (kind_failure) return std::unexpected(*kind_failure);
    return kind_;
  }
  std::expected<std::string, std::string> uri() const override {
    if (uri_failure) return std::unexpected(*uri_failure);
    return uri_;
  }
  std::expected<void, std::string> allow() override {
    if (allow_failure) return std::unexpected(*allow_failure);
    allowed = true;
    return {};
  }

 private:
  shell::PermissionKind kind_;
  std::string uri_;
};

// Gives each test its own capture, shell and web view. The shell gets the view by address under
// the label "main", so a test that sets a failure on the view affects the later posted work.
class WebviewTest : public ::testing::Test {
 protected:
  testing::ScopedCapture capture;
  testing::FakeShell shell;
  ScriptedWebView view;

  void SetUp() override { shell.set_webview("main", &view); }

  std::vector<std::string> warnings(std::string_view target) {
    return capture.sink().messages(logging::Level::Warn, target);
  }
  std::vector<std::string> infos(std::string_view target) { return capture.sink().messages(logging::Level::Info, target); }
};

// The settings call only posts its work, and run_posted() carries it out. Success must be silent
// at every level captured, which is why all records are checked and not just the warnings.
TEST_F(WebviewTest, SettingsTurnBothOffAndWriteNothing) {
  apply_webview_settings(shell, "main");
  EXPECT_FALSE(view.keys_off);  // nothing happens before the main thread turns
  shell.run_posted();
  EXPECT_TRUE(view.keys_off);
  EXPECT_TRUE(view.drops_off);
  EXPECT_THAT(capture.sink().records(), IsEmpty());
}

// Fails one step per round on the same view. In the first round the key step fails and the drop
// step still runs, which shows that an error does not end the sequence.
TEST_F(WebviewTest, EachFailedSettingsStepWritesItsRecordAndTheOtherStepStillRuns) {
  view.keys_failure = "no settings interface";
  apply_webview_settings(shell, "main");
  shell.run_posted();
  EXPECT_TRUE(view.drops_off);
  EXPECT_THAT(warnings(kSettings),
              ElementsAre("webview settings: could not turn off browser accelerator keys: no settings interface"));

  // Without this the second check would also find the first round's warning. The reset below is
  // needed too, or the key step would fail again.
  capture.sink().clear();
  view.keys_failure.reset();
  view.drops_failure = "no controller interface";
  apply_webview_settings(shell, "main");
  shell.run_posted();
  // The first round left this flag false, so true here proves that the key step ran again in the
  // second round.
  EXPECT_TRUE(view.keys_off);
  EXPECT_THAT(warnings(kSettings),
              ElementsAre("webview settings: could not turn off external file drops: no controller interface"));
}

// No view was ever set for the label "gone". Each of the two calls must write one warning under
// its own target, and the total of 2 rules out further records at any captured level.
TEST_F(WebviewTest, AWindowWithoutAWebViewYieldsOnlyTheUnreachableRecords) {
  apply_webview_settings(shell, "gone");
  install_webview_permissions(shell, "gone", app_origins());
  shell.run_posted();
  EXPECT_THAT(warnings(kSettings), ElementsAre("webview settings: could not reach the webview: no open window has that label"));
  EXPECT_THAT(warnings(kPermissions),
              ElementsAre("webview permissions: could not reach the webview: no open window has that label"));
  EXPECT_EQ(capture.sink().records().size(), 2u);
}

// The origin carries scheme and host but no path and no trailing slash. The store and log checks
// further down rely on this exact text.
TEST_F(WebviewTest, OwnOriginIsThePagesOrigin) {
  const auto origins = app_origins();
  ASSERT_EQ(origins.size(), 1u);
  EXPECT_EQ(origins[0].serialized(), "palisor://localhost");
}

TEST_F(WebviewTest, OnlyAMicrophoneRequestOfOurOwnPagesIsAllowed) {
  using Kind = shell::PermissionKind;
  struct Case {
    Kind kind;
    std::string uri;
    bool allowed;
  };
  // Scheme and host match without regard to case, while an added port, another host or another
  // scheme makes a different origin. Addresses without a usable origin are turned down like
  // foreign ones. The last five rows use the app's own address, so only their kind can be the
  // reason for the denial.
  const std::vector<Case> cases = {
      {Kind::Microphone, "palisor://localhost/index.html", true},
      {Kind::Microphone, "PALISOR://LocalHost/index.html?x#y", true},
      {Kind::Microphone, "palisor://localhost:8080/index.html", false},
      {Kind::Microphone, "palisor://evil.example/index.html", false},
      {Kind::Microphone, "http://localhost/index.html", false},
      {Kind::Microphone, "https://forms.example/page", false},
      {Kind::Microphone, "data:text/html,<p>x</p>", false},
      {Kind::Microphone, "not a url", false},
      {Kind::Camera, "palisor://localhost/index.html", false},
      {Kind::Geolocation, "palisor://localhost/index.html", false},
      {Kind::Notifications, "palisor://localhost/index.html", false},
      {Kind::Clipboard, "palisor://localhost/index.html", false},
      {Kind::Other, "palisor://localhost/index.html", false},
  };
  for (const Case& c : cases) {
    ScriptedRequest request(c.kind, c.uri);
    // Turning a request down is not an error: the handler answers success and leaves the request
    // without an allow. Only a step that fails gives an error.
    EXPECT_TRUE(handle_permission_request(request, app_origins()).has_value()) << c.uri;
    EXPECT_EQ(request.allowed, c.allowed) << static_cast<int>(c.kind) << " " << c.uri;
  }
  EXPECT_THAT(capture.sink().records(), IsEmpty());
}

// Apart from the camera request, each request here would be granted but for the one step told to
// fail, so the error must come from that step and arrive with its text unchanged.
TEST_F(WebviewTest, ARequestWhoseReadsOrAllowFailAnswersThatFailure) {
  ScriptedRequest unreadable_kind(shell::PermissionKind::Microphone, "palisor://localhost/");
  unreadable_kind.kind_failure = "kind unreadable";
  EXPECT_EQ(handle_permission_request(unreadable_kind, app_origins()).error(), "kind unreadable");

  ScriptedRequest unreadable_uri(shell::PermissionKind::Microphone, "palisor://localhost/");
  unreadable_uri.uri_failure = "uri unreadable";
  EXPECT_EQ(handle_permission_request(unreadable_uri, app_origins()).error(), "uri unreadable");

  // A camera request never reads its address.
  ScriptedRequest camera(shell::PermissionKind::Camera, "palisor://localhost/");
  camera.uri_failure = "uri unreadable";
  // Success despite the address failure shows that the kind is checked first and ends the matter
  // for anything but a microphone.
  EXPECT_TRUE(handle_permission_request(camera, app_origins()).has_value());

  ScriptedRequest refused(shell::PermissionKind::Microphone, "palisor://localhost/");
  refused.allow_failure = "allow failed";
  EXPECT_EQ(handle_permission_request(refused, app_origins()).error(), "allow failed");
}

// Follows a whole installation: media streams on, handler registered, store call made. The info
// record has to wait for the store's completion, which the test triggers by hand.
TEST_F(WebviewTest, InstallationStoresTheAllowAndWritesOneInfoRecord) {
  install_webview_permissions(shell, "main", app_origins());
  shell.run_posted();
  EXPECT_TRUE(view.media_on);
  ASSERT_EQ(view.handlers.size(), 1u);
  EXPECT_THAT(view.stored, ElementsAre("palisor://localhost"));
  EXPECT_THAT(infos(kPermissions), IsEmpty());  // not before the store finished
  ASSERT_EQ(view.completions.size(), 1u);
  // The empty value means success. The failing call after it must neither add a warning nor take
  // back the info record.
  view.completions[0]({});
  view.completions[0](std::unexpected(std::string("late second call")));  // acted on once only
  EXPECT_THAT(infos(kPermissions), ElementsAre("webview permissions: stored microphone Allow for palisor://localhost"));
  EXPECT_THAT(warnings(kPermissions), IsEmpty());

  // The registered handler uses its own copy of the origins.
  ScriptedRequest own(shell::PermissionKind::Microphone, "palisor://localhost/index.html");
  EXPECT_TRUE(view.handlers[0](own).has_value());
  EXPECT_TRUE(own.allowed);
}

// The store call is refused at once, so no completion is kept and the warning must come from the
// returned error alone.
TEST_F(WebviewTest, AFailedStoreNamesItsOriginAndSuppressesTheInfoRecord) {
  view.store_call_failure = "store refused";
  install_webview_permissions(shell, "main", app_origins());
  shell.run_posted();
  EXPECT_THAT(warnings(kPermissions),
              ElementsAre("webview permissions: could not store microphone Allow for palisor://localhost: store refused"));
  EXPECT_THAT(infos(kPermissions), IsEmpty());
}

// Availability is checked before any store call, so stored stays empty. The handler does not
// depend on the store and still grants the app's own microphone request.
TEST_F(WebviewTest, WithoutAPermissionStoreTheHandlerStaysAndOneWarnIsWritten) {
  view.store_api_failure = "no per-origin decisions";
  install_webview_permissions(shell, "main", app_origins());
  shell.run_posted();
  EXPECT_THAT(warnings(kPermissions),
              ElementsAre("webview permissions: no profile permission API, stored microphone decision left as is: "
                          "no per-origin decisions"));
  EXPECT_THAT(view.stored, IsEmpty());
  // Stops the test here if no handler was registered, since the index below would otherwise read
  // past the end.
  ASSERT_EQ(view.handlers.size(), 1u);
  ScriptedRequest own(shell::PermissionKind::Microphone, "palisor://localhost/index.html");
  ASSERT_TRUE(view.handlers[0](own).has_value());
  EXPECT_TRUE(own.allowed);
}

TEST_F(WebviewTest, InstallationFailuresAreRecordedInTheirOrder) {
  // A handler that cannot be registered: the store still runs.
  view.handler_failure = "registration refused";
  install_webview_permissions(shell, "main", app_origins());
  shell.run_posted();
  EXPECT_THAT(warnings(kPermissions), ElementsAre("webview permissions: could not register the handler: registration refused"));
  EXPECT_THAT(view.stored, ElementsAre("palisor://localhost"));

  // Media streams that cannot be switched on end the installation.
  capture.sink().clear();
  // A fresh view is needed because the first one already holds a handler and a stored origin,
  // which would hide whether this run added any.
  ScriptedWebView other;
  other.media_failure = "no settings";
  shell.set_webview("second", &other);
  install_webview_permissions(shell, "second", app_origins());
  shell.run_posted();
  EXPECT_THAT(warnings(kPermissions), ElementsAre("webview permissions: could not install: no settings"));
  // Both lists empty shows that the media step comes before the registration and the store, and
  // that its failure skips them both.
  EXPECT_THAT(other.handlers, IsEmpty());
  EXPECT_THAT(other.stored, IsEmpty());
}

TEST(MicrophoneAllowBookkeepingTest, SeveralOriginsWriteTheInfoOnlyWhenAllSucceeded) {
  testing::ScopedCapture capture;
  // Starts with two results outstanding, no failure so far and the joined origin list that the
  // info record prints. The first success must write nothing, because one result is still due.
  MicrophoneAllowBookkeeping all{2, false, "palisor://localhost, https://a.example"};
  record_microphone_allow_result(all, "palisor://localhost", {});
  EXPECT_THAT(capture.sink().messages(logging::Level::Info, kPermissions), IsEmpty());
  record_microphone_allow_result(all, "https://a.example", {});
  EXPECT_THAT(capture.sink().messages(logging::Level::Info, kPermissions),
              ElementsAre("webview permissions: stored microphone Allow for palisor://localhost, https://a.example"));

  capture.sink().clear();
  // A new value is needed because both results of the first have already been counted.
  MicrophoneAllowBookkeeping one_failed{2, false, "palisor://localhost, https://a.example"};
  record_microphone_allow_result(one_failed, "palisor://localhost", std::unexpected(std::string("busy")));
  // The last result is a success, yet no info record may follow: the earlier failure has to be
  // remembered until the end. The warning names only the origin that failed, not the joined list.
  record_microphone_allow_result(one_failed, "https://a.example", {});
  EXPECT_THAT(capture.sink().messages(logging::Level::Warn, kPermissions),
              ElementsAre("webview permissions: could not store microphone Allow for palisor://localhost: busy"));
  EXPECT_THAT(capture.sink().messages(logging::Level::Info, kPermissions), IsEmpty());
}

}  // namespace
}  // namespace palisor
