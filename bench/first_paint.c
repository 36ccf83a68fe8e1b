/* Starts a program on the X display and waits, from outside it, until its
 * first top-level window is on the screen with something drawn in it; then
 * kills the program and prints the milliseconds from its start to that
 * moment. Nothing in the measured program knows it is timed.
 *
 * "Drawn" is the X server's own word: a DAMAGE object on every new top-level
 * window reports the first change to its contents. Qt maps its windows
 * without a background, so mapping alone changes nothing: the first damage
 * is the first frame the program painted.
 *
 *   first_paint [--timeout SECONDS] PROGRAM [ARG...]
 *
 * Exit status 0 with the milliseconds on standard output; 1 where the
 * program ended, or the time ran out, before a window was painted; 2 for
 * unusable arguments or no display. */

#define _GNU_SOURCE
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

/* Top-level windows seen so far; a program makes only a few. */
#define MAX_WINDOWS 64
static struct {
    xcb_window_t window;
    xcb_damage_damage_t damage;
    int mapped;
} windows[MAX_WINDOWS];
static int window_count;

static int find_window(xcb_window_t window)
{
    for (int i = 0; i < window_count; ++i) {
        if (windows[i].window == window)
            return i;
    }
    return -1;
}

/* Watched from its creation, so that no frame can come before the watch. */
static int watch(xcb_connection_t *x, xcb_window_t window)
{
    int i = find_window(window);
    if (i >= 0 || window_count == MAX_WINDOWS)
        return i;
    i = window_count++;
    windows[i].window = window;
    windows[i].mapped = 0;
    windows[i].damage = xcb_generate_id(x);
    xcb_damage_create(x, windows[i].damage, window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    xcb_flush(x);
    return i;
}

int main(int argc, char **argv)
{
    double timeout_s = 30;
    int first = 1;
    if (argc > 2 && strcmp(argv[1], "--timeout") == 0) {
        timeout_s = atof(argv[2]);
        first = 3;
    }
    if (first >= argc || timeout_s <= 0) {
        fprintf(stderr, "usage: %s [--timeout SECONDS] PROGRAM [ARG...]\n", argv[0]);
        return 2;
    }

    xcb_connection_t *x = xcb_connect(NULL, NULL);
    if (xcb_connection_has_error(x)) {
        fprintf(stderr, "first_paint: cannot open the display\n");
        return 2;
    }
    const xcb_query_extension_reply_t *damage = xcb_get_extension_data(x, &xcb_damage_id);
    if (!damage || !damage->present) {
        fprintf(stderr, "first_paint: the display has no DAMAGE extension\n");
        return 2;
    }
    xcb_damage_query_version_reply_t *version
        = xcb_damage_query_version_reply(x, xcb_damage_query_version(x, 1, 1), NULL);
    free(version);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_void_cookie_t selected = xcb_change_window_attributes_checked(x, root, XCB_CW_EVENT_MASK, &mask);
    xcb_generic_error_t *error = xcb_request_check(x, selected);
    if (error) {
        fprintf(stderr, "first_paint: cannot watch the root window\n");
        free(error);
        return 2;
    }

    const double started = now_ms();
    pid_t child;
    if (posix_spawnp(&child, argv[first], NULL, NULL, argv + first, environ) != 0) {
        perror("first_paint: posix_spawnp");
        return 2;
    }

    double painted = -1;
    const int fd = xcb_get_file_descriptor(x);
    while (painted < 0) {
        xcb_generic_event_t *event;
        while (painted < 0 && (event = xcb_poll_for_event(x))) {
            const uint8_t type = event->response_type & 0x7f;
            if (type == XCB_CREATE_NOTIFY) {
                const xcb_create_notify_event_t *created = (const xcb_create_notify_event_t *)event;
                if (created->parent == root && !created->override_redirect)
                    watch(x, created->window);
            } else if (type == XCB_MAP_NOTIFY) {
                const xcb_map_notify_event_t *map = (const xcb_map_notify_event_t *)event;
                const int i = map->override_redirect ? -1 : watch(x, map->window);
                if (i >= 0)
                    windows[i].mapped = 1;
            } else if (type == damage->first_event + XCB_DAMAGE_NOTIFY) {
                const xcb_damage_notify_event_t *notify = (const xcb_damage_notify_event_t *)event;
                const int i = find_window(notify->drawable);
                if (i >= 0 && windows[i].mapped)
                    painted = now_ms();
            }
            free(event);
        }
        if (painted >= 0)
            break;
        if (xcb_connection_has_error(x)) {
            fprintf(stderr, "first_paint: the display went away\n");
            break;
        }
        int status;
        if (waitpid(child, &status, WNOHANG) == child) {
            fprintf(stderr, "first_paint: %s ended before a window was painted\n", argv[first]);
            return 1;
        }
        const double left = timeout_s * 1e3 - (now_ms() - started);
        if (left <= 0) {
            fprintf(stderr, "first_paint: no window painted within %g s\n", timeout_s);
            break;
        }
        /* Woken by the display, or every 50 ms to see whether the program
         * is still there. */
        struct pollfd wait = {fd, POLLIN, 0};
        poll(&wait, 1, left < 50 ? (int)left + 1 : 50);
    }

    kill(child, SIGKILL);
    waitpid(child, NULL, 0);
    xcb_disconnect(x);
    if (painted < 0)
        return 1;
    printf("%.2f\n", painted - started);
    return 0;
}
