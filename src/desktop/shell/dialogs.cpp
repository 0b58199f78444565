#include "desktop/shell/shell.hpp"

#include <algorithm>
#include <string>

#include "desktop/shell/gobject_ref.hpp"

namespace qvpn::desktop {

namespace {

// WebKit's own dialog for the page's alert and confirm (kept: an automation
// session can answer only that one) is laid out for its text's natural width:
// a long word such as a file path in an error text makes it wider than this
// narrow, fixed window, and the height it gives the message is the height at
// that width, so the wrapped message is cut off at the sides and at the
// bottom. Once the dialog exists, its title may shorten to the view's width
// and its message area grows to the wrapped text (up to most of the view; a
// longer one still scrolls). Its title names the page's address ("JavaScript
// - qvpn://app/index.html"); the user reads the program's name there instead.
struct DialogFit {
  int max_message_height;
  const char* title;
};

void fit_into_view(GtkWidget* widget, gpointer data) {
  const auto* fit = static_cast<const DialogFit*>(data);
  if (GTK_IS_LABEL(widget) && gtk_label_get_ellipsize(GTK_LABEL(widget)) != PANGO_ELLIPSIZE_NONE) {
    gtk_label_set_text(GTK_LABEL(widget), fit->title);
    gtk_label_set_max_width_chars(GTK_LABEL(widget), 1);
    GtkWidget* parent = gtk_widget_get_parent(widget);
    if (GTK_IS_BOX(parent))
      gtk_container_child_set(GTK_CONTAINER(parent), widget, "expand", TRUE, "fill", TRUE, nullptr);
  }
  if (GTK_IS_SCROLLED_WINDOW(widget)) {
    int width = 0, height = 0;
    gtk_widget_get_size_request(widget, &width, &height);
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
    int minimum = 0, natural = 0;
    if (child && width > 0) gtk_widget_get_preferred_height_for_width(child, width, &minimum, &natural);
    const int wanted = std::min(natural, fit->max_message_height);
    if (wanted > height) {
      gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(widget), wanted);
      gtk_widget_set_size_request(widget, width, wanted);
    }
  }
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), fit_into_view, data);
}

struct PendingDialog {
  GRef<WebKitWebView> view;
  std::string title;
};

gboolean fit_dialog_into_view(gpointer data) {
  const auto* d = static_cast<const PendingDialog*>(data);
  GtkWidget* view = GTK_WIDGET(d->view.get());
  DialogFit fit{gtk_widget_get_allocated_height(view) * 3 / 5, d->title.c_str()};
  gtk_container_forall(GTK_CONTAINER(view), fit_into_view, &fit);
  return G_SOURCE_REMOVE;
}

}  // namespace

gboolean Shell::on_script_dialog(WebKitWebView* view, WebKitScriptDialog*, gpointer self) {
  // Runs before WebKit makes its dialog; the fit follows once it is there.
  auto* d = new PendingDialog{GRef<WebKitWebView>::retain(view), static_cast<Shell*>(self)->ctx_.product_name};
  g_idle_add_full(G_PRIORITY_HIGH_IDLE, fit_dialog_into_view, d,
                  [](gpointer p) { delete static_cast<PendingDialog*>(p); });
  return FALSE;
}

}  // namespace qvpn::desktop
