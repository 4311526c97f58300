/*
 * Turns the prepared viewer into a separate application bundle for one key. ensure_wrapper_app
 * first decides whether the bundle on disk can be reused; if not, it deletes it, copies the
 * viewer, rewrites the names in Info.plist, lets add_icon install the icon and has the result
 * signed. An empty marker file inside the bundle carries the icon decision from one launch to the
 * next. Signing has to stay the last step, because a later change to the bundle's contents would
 * invalidate the signature.
 */
#include "desktop/fusion_wrapper.hpp"

#include <fcntl.h>

#include <system_error>
#include <vector>

#include "desktop/fusion_exec.hpp"
#include "desktop/fusion_viewer.hpp"
#include "util/base64.hpp"
#include "util/files.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace velto {

namespace {

constexpr const char* kIdentifierPrefix = "app.velto.fusion.";
// Created only once the icon set is installed; ensure_wrapper_app compares its presence with
// whether an icon was supplied.
constexpr const char* kIconMarker = ".velto-icon";
// The fusion script sends at most 2,000,000 bytes of icon, which are 2,666,668
// characters of Base64; anything longer is not its answer.
constexpr std::size_t kIconAnswerMax = 2'700'000;
// Sizes in points. add_icon renders each at scale 1 and 2, which gives images from 16 to 1024
// pixels.
constexpr int kIconSizes[] = {16, 32, 128, 256, 512};
constexpr Duration kIconLimit = 20s;

// Looks at the entry itself, so a dangling link counts as present, while a failed query counts as
// absent.
bool exists_nofollow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Runs a tool and waits; none when it could not be started, else its output.
Task<Result<ProcessOutput>> run(std::string program, std::vector<Arg> args) {
  co_return co_await run_process(ProcessSpec{.program = std::move(program), .args = std::move(args)});
}

// Drops the tool's result: a failed edit, such as removing a key the plist does not have, does not
// stop the build.
Task<void> plutil(std::vector<Arg> args) { (void)co_await run("plutil", std::move(args)); }

Task<bool> tool_ok(std::string program, std::vector<Arg> args) {
  auto out = co_await run(std::move(program), std::move(args));
  co_return out && out->status.success();
}

Task<Status> copy_viewer(const fs::path& viewer, const fs::path& app) {
  // A clone copy where the file system has them (the Mac's cp), a plain one otherwise.
  auto cloned = co_await run("cp", {"-c", "-R", viewer.string(), app.string()});
  // An error here means that cp itself could not be run, so the plain copy is not tried either;
  // only a nonzero exit leads to it.
  if (!cloned) co_return fail(std::move(cloned.error()));
  if (cloned->status.success()) co_return Status{};
  auto plain = co_await run("cp", {"-R", viewer.string(), app.string()});
  if (!plain) co_return fail(std::move(plain.error()));
  if (!plain->status.success()) co_return fail("复制融合模式组件失败：" + std::string(trim_space(plain->err)));
  co_return Status{};
}

// Gives the wrapper the icon; false when the icon set could not be made, in which
// case the wrapper keeps the viewer's icon and gets no marker.
Task<Result<bool>> add_icon(const fs::path& app, const std::string& png) {
  const fs::path resources = app / "Contents" / "Resources";
  const fs::path png_path = resources / "velto-app.png";
  if (auto f = create_fresh(png_path, O_WRONLY); !f) {
    co_return fail(std::move(f.error()));
  } else if (auto w = write_all(f->get(), png); !w) {
    co_return fail(std::move(w.error()));
  } else if (auto c = f->close(); !c) {
    co_return fail(std::move(c.error()));
  }
  const fs::path iconset = resources / "velto-app.iconset";
  std::error_code ec;
  fs::remove_all(iconset, ec);
  if (!ensure_dir(iconset)) co_return false;
  for (int size : kIconSizes) {
    const std::string s = std::to_string(size);
    for (int scale : {1, 2}) {
      const std::string px = std::to_string(size * scale);
      const std::string name = "icon_" + s + "x" + s + (scale == 2 ? "@2x" : "") + ".png";
      if (!co_await tool_ok("sips", {"-z", px, px, png_path.string(), "--out", (iconset / name).string()}))
        co_return false;
    }
  }
  auto icns = co_await run("iconutil", {"-c", "icns", iconset.string(), "-o", (resources / "velto-app.icns").string()});
  if (!icns) co_return false;
  // The set is only input for iconutil, so it leaves the bundle before signing whether or not the
  // conversion worked.
  fs::remove_all(iconset, ec);
  if (!icns->status.success()) co_return false;
  const std::string plist = (app / "Contents" / "Info.plist").string();
  co_await plutil({"-replace", "CFBundleIconFile", "-string", "velto-app.icns", plist});
  // This key names an icon in an asset catalog, which could otherwise be shown in place of the
  // file set above.
  co_await plutil({"-remove", "CFBundleIconName", plist});
  // Written last, so that a wrapper whose icon failed on the way has no marker.
  if (auto f = create_fresh(resources / kIconMarker, O_WRONLY); !f) co_return fail(std::move(f.error()));
  co_return true;
}

}  // namespace

std::string wrapper_app_name(std::string_view key) { return key == "claude" ? "Claude (VM)" : "终端 (VM)"; }

std::string wrapper_app_identifier(std::string_view key) { return kIdentifierPrefix + std::string(key); }

std::optional<std::string> icon_from_answer(std::string_view answer) {
  const std::string_view text = trim_space(answer);
  // Checked before decoding, so an oversized answer is never expanded in memory.
  if (text.size() > kIconAnswerMax) return std::nullopt;
  auto bytes = base64_decode(text);
  if (!bytes || bytes->size() < 4 || !bytes->starts_with("\x89PNG")) return std::nullopt;
  return std::move(*bytes);
}

Task<std::optional<std::string>> fetch_app_icon(VmSsh& session, std::string script, std::string key) {
  auto ran = co_await run_vm_command(session, script + " icon " + key, std::nullopt, kIconLimit);
  // A failed run is treated as an empty answer and ends as "no icon".
  co_return icon_from_answer(ran ? std::string_view(ran->output) : std::string_view());
}

Task<Result<fs::path>> ensure_wrapper_app(std::string key, fs::path viewer, std::optional<std::string> icon) {
  const fs::path apps = fusion_dir() / "apps";
  if (auto made = ensure_dir(apps); !made) co_return fail(std::move(made.error()));
  const fs::path app = apps / (key + ".app");
  const fs::path program = app / "Contents" / "MacOS" / "Xpra";
  // Equality works both ways: a wrapper without the marker is rebuilt once an icon arrives, and
  // one with it is rebuilt when none is given. The icon's bytes are not compared, so a different
  // picture alone does not cause a rebuild.
  if (exists_nofollow(program) && exists_nofollow(app / "Contents" / "Resources" / kIconMarker) == icon.has_value())
    co_return program;

  std::error_code ec;
  // The old bundle must be gone before the copy: cp -R into an existing directory would put the
  // viewer inside it.
  fs::remove_all(app, ec);
  if (auto copied = co_await copy_viewer(viewer, app); !copied) co_return fail(std::move(copied.error()));
  const std::string plist = (app / "Contents" / "Info.plist").string();
  const std::string name = wrapper_app_name(key);
  co_await plutil({"-replace", "CFBundleName", "-string", name, plist});
  co_await plutil({"-replace", "CFBundleDisplayName", "-string", name, plist});
  co_await plutil({"-replace", "CFBundleIdentifier", "-string", wrapper_app_identifier(key), plist});
  if (icon) {
    // Only an error ends the build. A false result goes on with the viewer's icon, and the missing
    // marker makes the next launch with an icon try again.
    if (auto added = co_await add_icon(app, *icon); !added) co_return fail(std::move(added.error()));
  }
  if (auto signed_ok = co_await sign_wrapper_app(app); !signed_ok) co_return fail(std::move(signed_ok.error()));
  co_return program;
}

}  // namespace velto
