// A plain WebKitGTK window for the browser's window tests: it loads one address with no filter
// and no guard, its proxy (argument 2) used only for names that are not this computer's, so a
// page shows what it would reach without the pane's protection.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    g_printerr("usage: plain_view <address> <proxy address>\n");
    return 2;
  }
  gtk_init();
  WebKitNetworkSession* session = webkit_network_session_new_ephemeral();
  const char* direct[] = {"127.0.0.1", "localhost", "::1", nullptr};
  WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(argv[2], direct);
  webkit_network_session_set_proxy_settings(session, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
  webkit_network_proxy_settings_free(proxy);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session, nullptr));
  GtkWidget* window = gtk_window_new();
  gtk_window_set_title(GTK_WINDOW(window), "Plain view");
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_window_set_child(GTK_WINDOW(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_window_present(GTK_WINDOW(window));
  while (true) g_main_context_iteration(nullptr, TRUE);
}
