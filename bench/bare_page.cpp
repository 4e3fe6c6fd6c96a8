// The peer of the start-up benchmark: a bare WebKitGTK window of the
// program's size showing a static page, with nothing of the program's own.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* PAGE = R"html(<!doctype html>
<html lang="es-AR"><head><meta charset="UTF-8"><title>Velmarind</title></head>
<body style="margin: 0; padding: 24px; background: #ede8dc; color: #111113; font: 14px sans-serif">
<h1>Soltá tus archivos o carpetas</h1>
<p>Convertí imágenes y audio por lotes, sin perder calidad. Todo pasa en tu equipo.</p>
</body></html>)html";

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Velmarind");
  gtk_window_set_default_size(GTK_WINDOW(window), 880, 640);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), PAGE, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
