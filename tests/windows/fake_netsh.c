/* Stands in for netsh.exe in the installer test's wine prefix, where the real
 * one is a stub: keeps the firewall rules that "advfirewall firewall add rule"
 * and "delete rule name=..." make in the file ZEL_FAKE_NETSH_RULES names,
 * one rule a line, its arguments joined by '|', so the test can list them.
 * A delete that matches no rule fails, as netsh's does. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
    const char* store = getenv("ZEL_FAKE_NETSH_RULES");
    if (!store || argc < 5 || strcmp(argv[1], "advfirewall") || strcmp(argv[2], "firewall") ||
        strcmp(argv[4], "rule"))
        return 0;
    char rule[4096] = "";
    for (int i = 5; i < argc; ++i) {
        if (strlen(rule) + strlen(argv[i]) + 2 >= sizeof rule) return 2;
        if (i > 5) strcat(rule, "|");
        strcat(rule, argv[i]);
    }
    if (strcmp(argv[3], "add") == 0) {
        FILE* f = fopen(store, "a");
        if (!f) return 3;
        fprintf(f, "%s\n", rule);
        fclose(f);
        return 0;
    }
    if (strcmp(argv[3], "delete") != 0 || argc != 6) return 0;
    /* delete rule name=X: every rule whose first argument is name=X. */
    char kept[64][4096];
    int count = 0, removed = 0;
    FILE* f = fopen(store, "r");
    char line[4096];
    while (f && fgets(line, sizeof line, f) && count < 64) {
        line[strcspn(line, "\r\n")] = 0;
        const size_t n = strlen(argv[5]);
        if (strncmp(line, argv[5], n) == 0 && (line[n] == '|' || line[n] == 0)) ++removed;
        else strcpy(kept[count++], line);
    }
    if (f) fclose(f);
    f = fopen(store, "w");
    if (!f) return 3;
    for (int i = 0; i < count; ++i) fprintf(f, "%s\n", kept[i]);
    fclose(f);
    if (removed == 0) {
        printf("No rules match the specified criteria.\n");
        return 1;
    }
    return 0;
}
