// What the ALSA layer's device discovery (alsa_devices.cpp) and its streams (alsa_streams.cpp)
// share: the sample formats it knows and opening a PCM. Any thread.
#pragma once

#include "audio_utils/alsa_layer.h"

#include <alsa/asoundlib.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

namespace audio_utils::detail {

// The formats the layer knows, in the order it prefers them for a default configuration.
struct FormatPair {
    SampleFormat ours;
    snd_pcm_format_t alsa;
};
inline constexpr std::array<FormatPair, 13> kFormats = {{
    {SampleFormat::F32, SND_PCM_FORMAT_FLOAT},
    {SampleFormat::I16, SND_PCM_FORMAT_S16},
    {SampleFormat::I32, SND_PCM_FORMAT_S32},
    {SampleFormat::I8, SND_PCM_FORMAT_S8},
    {SampleFormat::I24, SND_PCM_FORMAT_S24},
    {SampleFormat::U8, SND_PCM_FORMAT_U8},
    {SampleFormat::U16, SND_PCM_FORMAT_U16},
    {SampleFormat::U24, SND_PCM_FORMAT_U24},
    {SampleFormat::U32, SND_PCM_FORMAT_U32},
    {SampleFormat::F64, SND_PCM_FORMAT_FLOAT64},
    {SampleFormat::DsdU8, SND_PCM_FORMAT_DSD_U8},
    {SampleFormat::DsdU16, SND_PCM_FORMAT_DSD_U16_LE},
    {SampleFormat::DsdU32, SND_PCM_FORMAT_DSD_U32_LE},
}};

// The ALSA format of one of ours; nothing for those ALSA cannot carry.
std::optional<snd_pcm_format_t> alsa_format(SampleFormat format);

struct PcmCloser {
    void operator()(snd_pcm_t* pcm) const noexcept { snd_pcm_close(pcm); }
};
using PcmPtr = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HwParamsFree {
    void operator()(snd_pcm_hw_params_t* p) const noexcept { snd_pcm_hw_params_free(p); }
};
using HwParamsPtr = std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree>;

// Opens a PCM in one direction, non-blocking.
AlsaResult<PcmPtr> open_pcm(const std::string& id, snd_pcm_stream_t direction);
HwParamsPtr new_hw_params();

} // namespace audio_utils::detail
