// The item editor and the item posts of the menu administration: save with
// photo and video, availability, order, deletion; the tags, the featured
// switch and duplication; and the multipart guard in front of the item posts.

#include <nlohmann/json.hpp>

#include "features/firststeps/first_steps.h"
#include "features/menu/item_form.h"
#include "features/menu/menu_internal.h"
#include "netutil/text.h"
#include "store/menu_extras_store.h"
#include "uploads/uploads.h"
#include "web/core.h"
#include "web/responses.h"

namespace corvanel::web::menu {
namespace {

// Handles the admin posts that change menu items and tags, and wraps a handler so that its
// multipart body is limited and parsed first. The handlers take the establishment from the
// request, read or change the store and end in a redirect or in the menu page with a message.
// Uploaded files are stored before the database write, so newFiles holds their paths and deletes
// them unless the handler calls Keep once the write has succeeded. Replaced files are deleted
// last, after the save.
constexpr const char* kBadItem =
    "Informe categoria, nome de 1 a 80 caracteres, descrição de até 300 caracteres e preço válido.";
constexpr const char* kBadVideo = "Vídeo inválido.";
constexpr const char* kBadImageKind = "Use uma imagem JPEG ou PNG.";
constexpr const char* kBadTag = "Informe nome, cor e posição válidos para a etiqueta.";
constexpr const char* kCopySuffix = " (cópia)";
constexpr std::size_t kMaxNameChars = 80;

bool TagColor(std::string_view c) {
  for (std::string_view known : {"green", "teal", "orange", "blue", "purple", "grey", "red"}) {
    if (c == known) return true;
  }
  return false;
}

// The first `n` code points of `s`.
std::string FirstChars(std::string_view s, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < n && at < s.size(); ++i) {
    std::size_t size = 0;
    // Advancing by the decoded size cuts between code points, not inside one: the first 2 of "ção"
    // are the 4 bytes of "çã".
    netutil::DecodeRune(s.substr(at), size);
    at += size;
  }
  return std::string(s.substr(0, at));
}

// The name of a copy: the source's, cut so that the suffix still fits in
// the 80 characters a name may have.
std::string CopyName(std::string_view name) {
  // The suffix is 8 code points, which leaves 72 for the name: an 80-character name is cut to 72
  // and the copy's name has at most 80.
  const std::size_t room = kMaxNameChars - netutil::RuneCount(kCopySuffix);
  std::string base(name);
  if (netutil::RuneCount(base) > room) base = std::string(netutil::TrimSpace(FirstChars(base, room)));
  return base + kCopySuffix;
}

// Files stored during a request, removed again unless it keeps them.
class newFiles {
 public:
  newFiles(const menuContext& c, const httpd::Request& r) : c_(c), r_(r) {}
  newFiles(const newFiles&) = delete;
  newFiles& operator=(const newFiles&) = delete;
  // Runs on a plain return and while an exception unwinds, so the throwing code needs no cleanup
  // of its own. removeImage must not let an exception out of here, because a destructor is
  // noexcept and the program would end.
  ~newFiles() {
    if (!keep_) {
      for (const std::string& p : paths_) removeImage(c_, p, r_);
    }
  }
  void Add(const std::string& path) { paths_.push_back(path); }
  void Keep() { keep_ = true; }

 private:
  const menuContext& c_;
  const httpd::Request& r_;
  std::vector<std::string> paths_;
  bool keep_ = false;
};

void RedirectMenu(httpd::ResponseWriter& w, httpd::Request& r, std::string_view ok,
                  std::string_view refusedPhoto = "") {
  // The ok value goes into the URL unescaped, so it must be a plain word such as "item"; the photo
  // name is free text and is escaped.
  std::string to = "/admin/cardapio?ok=" + std::string(ok);
  if (!refusedPhoto.empty()) to += std::string("&") + kRefusedPhotoQuery + "=" + httpd::QueryEscape(refusedPhoto);
  httpd::Redirect(w, r, to, 303);
}

}  // namespace

std::string refusedPhotoName(std::string_view raw) {
  const std::string_view name = netutil::TrimSpace(raw);
  if (!netutil::ValidUTF8(name)) return "";
  return FirstChars(name, 120);
}

std::string refusedPhotoText(std::string_view name) {
  if (name.empty()) return "";
  return "A foto «" + std::string(name) + "» não foi enviada: " + kImageTooLarge;
}

void itemPage(const menuContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  store::MenuItem item = c.menu.Item(menuEstablishment(r), pathID(r));
  renderMenu(c, w, r, "", item);
}

// Fills the item in memory, stores the files, writes the row, then deletes what was replaced. A
// refused field therefore returns before a file is stored.
void saveItem(const menuContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::int64_t est = menuEstablishment(r);
  const bool existing = !r.PathValue("id").empty();
  store::MenuItem item;
  item.Available = true;
  if (existing) {
    item = c.menu.Item(est, pathID(r));
  }
  // Copied before the form changes the item: they put the paths back after a failed save, and the
  // video path shows at the end whether the old video was replaced.
  const std::optional<std::string> storedPhoto = item.ImagePath;
  const std::optional<std::string> storedVideo = item.VideoPath;

  item.Name = std::string(netutil::TrimSpace(r.FormValue("name")));
  item.Description = std::string(netutil::TrimSpace(r.FormValue("description")));
  item.CategoryID = netutil::ParseIntField(r.FormValue("category_id"), INT64_MIN, INT64_MAX).value_or(0);
  item.Available = r.FormValue("available") == "on";
  const auto price = parsePrice(r.FormValue("price"));
  if (price) item.PriceCents = *price;
  const std::size_t nameChars = netutil::RuneCount(item.Name);
  if (nameChars < 1 || nameChars > kMaxNameChars || netutil::RuneCount(item.Description) > 300 || !price ||
      item.CategoryID <= 0) {
    return renderMenu(c, w, r, kBadItem, item);
  }
  std::string message = parseMenuExtras(r.Form(), item, [&] { return c.est.Settings(est).Timezone; });
  if (message.empty()) message = parseMenuData(r.Form(), item);
  if (!message.empty()) return renderMenu(c, w, r, message, item);

  // Without a multipart body the form stays null and both upload blocks are skipped, while the two
  // removal boxes still work.
  httpd::MultipartForm* form = r.MediaType() == "multipart/form-data" ? r.Multipart() : nullptr;
  newFiles added(c, r);  // a new file never outlives a failed save

  // Cleared before the upload is looked at, so a form that ticks removal and also sends a video
  // ends up with the new video.
  if (r.FormValue("remove_video") == "on") item.VideoPath.reset();
  if (const httpd::FormFile* video = form ? form->File("video") : nullptr) {
    std::string content;
    try {
      content = video->ReadAll();
    } catch (const std::exception&) {
      throw menuFormRefused(kBadVideo, item);
    }
    try {
      item.VideoPath = c.uploads.SaveVideo(r.cancel, est, uploads::ReaderFrom(content));
      // Registered as soon as it is stored, so a photo refused later or a failed save removes the
      // video as well.
      added.Add(*item.VideoPath);
    } catch (const uploads::VideoTooLarge& e) {
      throw menuFormRefused(e.what(), item);
    } catch (const uploads::UnsupportedVideo& e) {
      throw menuFormRefused(e.what(), item);
    } catch (const uploads::QuotaExceeded& e) {
      throw menuFormRefused(e.what(), item);
    }
  }

  // writePhoto is set by a removal or an upload and decides what UpdateItem is told about the
  // photo; newPhoto is set by an upload alone and silences the refused-photo notice at the end.
  bool writePhoto = false;
  bool newPhoto = false;
  if (r.FormValue("remove_image") == "on") {
    item.ImagePath.reset();
    writePhoto = true;
  }
  if (const httpd::FormFile* image = form ? form->File("image") : nullptr) {
    std::string content;
    try {
      content = image->ReadAll();
    } catch (const std::exception&) {
      throw menuFormRefused(kBadForm, item);
    }
    try {
      item.ImagePath = c.uploads.Store(r.cancel, est, uploads::ReaderFrom(content));
      added.Add(*item.ImagePath);
      writePhoto = true;
      newPhoto = true;
    } catch (const uploads::ImageTooLarge&) {
      item.ImagePath = storedPhoto;
      throw menuFormRefused(kImageTooLarge, item);
    } catch (const uploads::QuotaExceeded& e) {
      item.ImagePath = storedPhoto;
      throw menuFormRefused(e.what(), item);
    } catch (const uploads::UnsupportedImage&) {
      item.ImagePath = storedPhoto;
      throw menuFormRefused(kBadImageKind, item);
    }
  }

  std::optional<std::string> before;
  try {
    if (existing) {
      before = c.menu.UpdateItem(est, item, !writePhoto);
    } else {
      c.menu.CreateItem(est, item);
    }
  } catch (const std::exception&) {
    // The item gets its stored paths back because the new files are about to be deleted.
    // rethrowMenuSaveError has to throw: if it returned, Keep below would run for a save that
    // failed.
    item.ImagePath = storedPhoto;
    item.VideoPath = storedVideo;
    rethrowMenuSaveError(item);  // `added` then removes the new files
  }
  added.Keep();
  // Replaced or removed files go only now that the save has committed.
  if (before && item.ImagePath != before) removeImage(c, before, r);
  if (storedVideo && item.VideoPath != storedVideo) removeImage(c, storedVideo, r);

  if (!existing && r.path == "/admin/cardapio/itens" && firststeps::onboardingForm(r)) {
    return httpd::Redirect(w, r, "/admin/primeiros-passos?etapa=cardapio&ok=item", 303);
  }
  // A photo the page refused stayed out of this save: the menu page says so.
  RedirectMenu(w, r, "item", newPhoto ? "" : refusedPhotoName(r.FormValue(kRefusedPhotoField)));
}

void toggleItem(const menuContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::int64_t est = menuEstablishment(r);
  const store::MenuItem item = c.menu.Item(est, pathID(r));
  c.menu.SetItemAvailable(est, item.ID, !item.Available);
  RedirectMenu(w, r, "item");
}

void moveItem(const menuContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::int64_t est = menuEstablishment(r);
  store::MenuItem item = c.menu.Item(est, pathID(r));
  const std::string move = r.FormValue("move");
  // Checked here because the step below would take any word other than "up" as a move down.
  if (move != "up" && move != "down") return renderMenu(c, w, r, kBadMove, std::nullopt);
  c.menu.MoveItem(est, item.ID, move == "up" ? -1 : 1);
  RedirectMenu(w, r, "item");
}

void deleteItem(const menuContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::int64_t est = menuEstablishment(r);
  store::MenuItem item;
  std::optional<std::string> photo;
  // Read before the deletion because the video path is needed afterwards; the photo path comes
  // from DeleteItem. Both files go after the row, so a deletion that throws leaves them in place.
  item = c.menu.Item(est, pathID(r));
  photo = c.menu.DeleteItem(est, item.ID);
  removeImage(c, photo, r);
  removeImage(c, item.VideoPath, r);
  RedirectMenu(w, r, "excluido");
}

void saveMenuTag(const menuContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::int64_t est = menuEstablishment(r);
  store::MenuTag tag;
  tag.ID = r.PathValue("id").empty() ? 0 : pathID(r);
  tag.Name = std::string(netutil::TrimSpace(r.FormValue("name")));
  tag.Color = r.FormValue("color");
  const auto position = netutil::ParseIntField(r.FormValue("position"), 0, 9999);
  const std::size_t n = netutil::RuneCount(tag.Name);
  if (n < 1 || n > 40 || !TagColor(tag.Color) || !position) return renderMenu(c, w, r, kBadTag, std::nullopt);
  tag.Position = static_cast<int>(*position);
  c.menuExtras.SaveMenuTag(est, tag);
  c.core.audit(r, "menu.tag.save", std::to_string(tag.ID), tag.Name);
  RedirectMenu(w, r, "item");
}

void deleteMenuTag(const menuContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::int64_t id = pathID(r);
  c.menuExtras.DeleteMenuTag(menuEstablishment(r), id);
  c.core.audit(r, "menu.tag.delete", std::to_string(id), "");
  RedirectMenu(w, r, "excluido");
}

void featureMenuItem(const menuContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::int64_t id = pathID(r);
  // One statement on the flag alone: writing the whole item back would
  // renew its option ids (breaking open carts) and could undo a sold-out
  // mark set meanwhile.
  c.menu.ToggleItemFeatured(menuEstablishment(r), id);
  c.core.audit(r, "menu.item.featured", std::to_string(id), "");
  RedirectMenu(w, r, "item");
}

void duplicateMenuItem(const menuContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::int64_t est = menuEstablishment(r);
  store::MenuItem item = c.menu.Item(est, pathID(r));
  const std::int64_t source = item.ID;
  // Declared before the first copy: if copying the video throws, the photo copy already made is
  // removed.
  newFiles copies(c, r);
  if (item.ImagePath) {
    // The duplicate needs files of its own, because deleting or editing an item removes the files
    // it pointed to.
    item.ImagePath = c.uploads.Copy(r.cancel, est, *item.ImagePath);
    copies.Add(*item.ImagePath);
  }
  if (item.VideoPath) {
    item.VideoPath = c.uploads.Copy(r.cancel, est, *item.VideoPath);
    copies.Add(*item.VideoPath);
  }
  // The source's id must not reach CreateItem as the copy's own. The audit line and the redirect
  // read the new id from this same field afterwards.
  item.ID = 0;
  item.Name = CopyName(item.Name);
  item.StockQty.reset();
  item.WriteStock = true;
  c.menu.CreateItem(est, item);  // `copies` removes the copied files when this fails
  copies.Keep();
  c.core.audit(r, "menu.item.duplicate", std::to_string(item.ID), "Origem: " + std::to_string(source));
  httpd::Redirect(w, r, "/admin/cardapio/itens/" + std::to_string(item.ID), 303);
}

// The context is captured by reference, so it must outlive the returned handler.
httpd::Handler multipartGuard(const menuContext& c, std::int64_t limit, guardRefusal refuse, httpd::Handler next) {
  return [&c, limit, refuse, next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
    if (r.MediaType() != "multipart/form-data") return next(w, r);
    struct cleanup {
      httpd::Request& r;
      // Runs after the next handler has returned or thrown, so the uploads can still be read while
      // that handler works.
      ~cleanup() {
        if (httpd::MultipartForm* f = r.Multipart()) f->RemoveAll();
      }
    } removeTemporaryFiles{r};
    r.body.Limit(limit);
    try {
      r.ParseMultipartForm(1048576);
    } catch (const std::exception&) {
      // Clears what was parsed before the refusal page is built. The cleanup object calls
      // RemoveAll again on the way out, so the call has to bear repetition.
      if (httpd::MultipartForm* f = r.Multipart()) f->RemoveAll();
      // The refusal runs before the route's handler, outside its error
      // table: a page that cannot be built answers as a store failure here.
      const std::string_view message = r.body.TooLarge() ? kImageTooLarge : kBadForm;
      return c.core.StoreErrors().Guard(
          [&](httpd::ResponseWriter& gw, httpd::Request& gr) { refuse(c, gw, gr, message); })(w, r);
    }
    next(w, r);
  };
}

// The body did not parse, so there are no typed values to show again: the page gets the stored
// item, or none when the path has no id.
void itemGuardRefusal(const menuContext& c, httpd::ResponseWriter& w, httpd::Request& r, std::string_view message) {
  if (r.PathValue("id").empty()) return renderMenu(c, w, r, message, std::nullopt);
  store::MenuItem item = c.menu.Item(menuEstablishment(r), pathID(r));
  renderMenu(c, w, r, message, item);
}

}  // namespace corvanel::web::menu
