/* The start-up benchmark's reference: the least a GTK 3 tray program does before its icon is
 * up, with a menu of six items like the program's. It writes the file named by its first
 * argument once the indicator has its menu, the moment the program's test build writes its
 * tray state for the first snapshot, and then runs the main loop until it is killed. */
#include <fcntl.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  gtk_init(&argc, &argv);
  AppIndicator* indicator =
      app_indicator_new("tray-reference", "network-vpn", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  GtkWidget* menu = gtk_menu_new();
  const char* texts[] = {"Status", "Detail", "Connect", "Open", "Diagnostics", "Quit"};
  for (size_t i = 0; i < sizeof texts / sizeof texts[0]; ++i) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_menu_item_new_with_label(texts[i]));
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_title(indicator, "Reference");
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  const int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  close(fd);
  gtk_main();
  return 0;
}
