/* Test-only ALSA capture device (an I/O plugin loaded through the test's own ALSA
 * configuration): it starts, reports an overrun at the first look at its position, and then
 * refuses the recovery step named by its "refuse" setting ("prepare" or "start") with the
 * error code of its "code" setting (a negative errno value). Used as
 *
 *   pcm_type.quelto_failing { lib "<path of this module>" }
 *   pcm.failmic { type quelto_failing refuse "prepare" code -5 }
 */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

enum refusal { refuse_prepare, refuse_start };

/* The ioplug handle is embedded in the plugin's own record, so both live in one allocation.
   io.private_data points back to that record, and failing_close frees it. */
struct failing {
    snd_pcm_ioplug_t io;
    enum refusal refuse;
    int code;
    /* Still 0 during the first prepare and start, so the stream opens and runs. failing_pointer
       sets it and nothing clears it, so the refused step keeps failing from then on. */
    int overrun_seen;
};

static int failing_start(snd_pcm_ioplug_t *io) {
    struct failing *f = io->private_data;
    /* With refuse "start" and code -5, the first start returns 0 and a start after the overrun
       returns -5. With refuse "prepare" this returns 0 both times. */
    return f->overrun_seen && f->refuse == refuse_start ? f->code : 0;
}

static int failing_stop(snd_pcm_ioplug_t *io) {
    (void)io;
    return 0;
}

static int failing_prepare(snd_pcm_ioplug_t *io) {
    struct failing *f = io->private_data;
    return f->overrun_seen && f->refuse == refuse_prepare ? f->code : 0;
}

static snd_pcm_sframes_t failing_pointer(snd_pcm_ioplug_t *io) {
    struct failing *f = io->private_data;
    /* Set before the error goes out, so the recovery that -EPIPE (ALSA's overrun code) sets off
       already meets the refusal. */
    f->overrun_seen = 1;
    return -EPIPE;
}

static snd_pcm_sframes_t failing_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                                          snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    /* Hands over silence and claims the full size, so a transfer by itself never fails. */
    snd_pcm_areas_silence(areas, offset, io->channels, size, io->format);
    return (snd_pcm_sframes_t)size;
}

static int failing_close(snd_pcm_ioplug_t *io) {
    struct failing *f = io->private_data;
    close(io->poll_fd);
    free(f);
    return 0;
}

static const snd_pcm_ioplug_callback_t failing_callbacks = {
    .start = failing_start,
    .stop = failing_stop,
    .pointer = failing_pointer,
    .transfer = failing_transfer,
    .close = failing_close,
    .prepare = failing_prepare,
};

SND_PCM_PLUGIN_DEFINE_FUNC(quelto_failing) {
    (void)root;
    /* Checked before anything is allocated, so this return has nothing to release. */
    if (stream != SND_PCM_STREAM_CAPTURE) return -EINVAL;
    struct failing *f = calloc(1, sizeof *f);
    if (!f) return -ENOMEM;
    /* Defaults for a definition that leaves the settings out. A "refuse" value other than "start"
       also keeps refuse_prepare. */
    f->refuse = refuse_prepare;
    f->code = -EIO;

    snd_config_iterator_t i, next;
    /* The definition holds other keys too, such as "type", so unknown ones are passed over instead
       of rejected. */
    snd_config_for_each(i, next, conf) {
        snd_config_t *n = snd_config_iterator_entry(i);
        const char *id;
        if (snd_config_get_id(n, &id) < 0) continue;
        if (strcmp(id, "refuse") == 0) {
            const char *what;
            if (snd_config_get_string(n, &what) == 0 && strcmp(what, "start") == 0) f->refuse = refuse_start;
        } else if (strcmp(id, "code") == 0) {
            long code;
            if (snd_config_get_integer(n, &code) == 0) f->code = (int)code;
        }
    }

    f->io.version = SND_PCM_IOPLUG_VERSION;
    f->io.name = "quelto failing capture";
    f->io.callback = &failing_callbacks;
    f->io.private_data = f;
    /* Always readable: the stream never waits on it. */
    f->io.poll_fd = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
    f->io.poll_events = POLLIN;
    int err = snd_pcm_ioplug_create(&f->io, name, stream, mode);
    if (err < 0) {
        /* Without a created PCM the close callback does not run, so the descriptor and the record
           are released by hand. */
        close(f->io.poll_fd);
        free(f);
        return err;
    }
    /* The limits admit the float stereo stream at 48000 Hz that the test asks for. Such a frame
       takes 2 * 4 = 8 bytes, so a period of 64 to 65536 bytes is 8 to 8192 frames. */
    static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    static const unsigned int formats[] = {SND_PCM_FORMAT_FLOAT_LE};
    if ((err = snd_pcm_ioplug_set_param_list(&f->io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(&f->io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&f->io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&f->io, SND_PCM_IOPLUG_HW_RATE, 8000, 48000)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&f->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 64 * 1024)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&f->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 16)) < 0) {
        /* Deleting the PCM runs failing_close, which closes poll_fd and frees f. Releasing them
           here as well would free them twice. */
        snd_pcm_ioplug_delete(&f->io);
        return err;
    }
    *pcmp = f->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(quelto_failing);
