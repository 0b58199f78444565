// The floor of this stack: a bare WebKitGTK window, 312 x 640, one-line page.
// Writes the milliseconds from QVPN_BENCH_T0_NS (CLOCK_MONOTONIC) to the first
// animation frame after the load into the file named by argv[1].
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <cstdio>
#include <cstdlib>
#include <ctime>
static double ms_since_t0() {
  timespec ts; clock_gettime(CLOCK_MONOTONIC, &ts);
  return (ts.tv_sec * 1e9 + ts.tv_nsec - std::atof(std::getenv("QVPN_BENCH_T0_NS"))) / 1e6;
}
static void painted(GObject* v, GAsyncResult* r, gpointer out) {
  if (JSCValue* j = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(v), r, nullptr)) g_object_unref(j);
  if (FILE* f = std::fopen(static_cast<char*>(out), "w")) { std::fprintf(f, "%.3f\n", ms_since_t0()); std::fclose(f); }
}
static void loaded(WebKitWebView* v, WebKitLoadEvent e, gpointer out) {
  if (e == WEBKIT_LOAD_FINISHED)
    webkit_web_view_call_async_javascript_function(v, "return await new Promise(r => requestAnimationFrame(() => r(1)));", -1, nullptr, nullptr, nullptr, nullptr, painted, out);
}
int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* v = webkit_web_view_new();
  gtk_widget_set_size_request(v, 312, 640);
  gtk_window_set_resizable(GTK_WINDOW(w), FALSE);
  gtk_container_add(GTK_CONTAINER(w), v);
  g_signal_connect(v, "load-changed", G_CALLBACK(loaded), argc > 1 ? argv[1] : (char*)"/dev/null");
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(v), "<p>Quelmar VPN</p>", "about:blank");
  gtk_widget_show_all(w);
  gtk_main();
}
