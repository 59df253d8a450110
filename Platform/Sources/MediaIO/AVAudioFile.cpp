#include "MediaIO/AVAudioFile.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "Foundation/Error.h"
#include "MediaIO/MediaIOError.h"

namespace platform {

namespace {

Error decoderError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return Error(kMediaIOErrorDomain, code, text);
}

void check(int code) {
  if (code < 0) throw decoderError(code);
}

// The library's own messages would land on the diarizer's standard error, which carries the
// toolkit's console lines; failures reach callers as errors instead.
void silenceLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

bool isPCM(AVCodecID codec) {
  return codec >= AV_CODEC_ID_FIRST_AUDIO && codec < AV_CODEC_ID_ADPCM_IMA_QT;
}

std::mutex& hookMutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void(const AVAudioFileReadHook::Read&)>& installedHook() {
  static std::function<void(const AVAudioFileReadHook::Read&)> hook;
  return hook;
}

}  // namespace

// One demuxer and decoder over the file, with the decoded frames that no read has taken yet.
struct AVAudioFile::Decoder {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  SwrContext* swr = nullptr;  // to planar float, made for the decoded frames' format and rate
  int swrFormat = -1;
  int swrRate = 0;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int streamIndex = -1;
  int channels = 0;
  int sampleRate = 0;
  bool demuxerEnded = false;
  bool decoderEnded = false;
  // Decoded samples per channel; frames before `offset` have been read.
  std::vector<std::vector<float>> pending;
  std::size_t offset = 0;

  explicit Decoder(const std::string& path) {
    silenceLibraryLog();
    AVDictionary* options = nullptr;
    // Only local files: a playlist or reference file must not reach out to other resources.
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const int opened = avformat_open_input(&format, ("file:" + path).c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) {
      format = nullptr;
      throw decoderError(opened);
    }
    try {
      open();
    } catch (...) {
      close();
      throw;
    }
  }

  ~Decoder() { close(); }

  void open() {
    check(avformat_find_stream_info(format, nullptr));
    const AVCodec* decoder = nullptr;
    streamIndex = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    check(streamIndex);
    if (!decoder) throw decoderError(AVERROR_DECODER_NOT_FOUND);
    codec = avcodec_alloc_context3(decoder);
    if (!codec) throw decoderError(AVERROR(ENOMEM));
    check(avcodec_parameters_to_context(codec, format->streams[streamIndex]->codecpar));
    check(avcodec_open2(codec, decoder, nullptr));
    channels = codec->ch_layout.nb_channels;
    sampleRate = codec->sample_rate;
    if (channels <= 0 || sampleRate <= 0) throw decoderError(AVERROR_INVALIDDATA);
    pending.assign(static_cast<std::size_t>(channels), {});
    packet = av_packet_alloc();
    frame = av_frame_alloc();
    if (!packet || !frame) throw decoderError(AVERROR(ENOMEM));
  }

  void close() {
    swr_free(&swr);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    if (format) avformat_close_input(&format);
  }

  AVStream* stream() const { return format->streams[streamIndex]; }

  // Frames in the stream as its container states them, if it states them.
  std::optional<AVAudioFramePosition> declaredLength() const {
    const AVStream* s = stream();
    if (s->duration == AV_NOPTS_VALUE || s->duration < 0) return std::nullopt;
    return av_rescale_q(s->duration, s->time_base, AVRational{1, sampleRate});
  }

  // Whether declaredLength() is the file's exact length: for PCM in any container, FLAC's own
  // stream header, and MPEG-4 files, whose edit list also cuts the encoder's padding at the end
  // that the decoder still delivers (reads stop at the length).
  bool declaresExactLength() const {
    const AVCodecID codecID = stream()->codecpar->codec_id;
    const char* container = format->iformat->name;
    return isPCM(codecID) || std::strncmp(container, "mov,", 4) == 0 ||
           (codecID == AV_CODEC_ID_FLAC && std::strcmp(container, "flac") == 0);
  }

  std::size_t available() const { return pending[0].size() - offset; }

  // Decodes the next frame into `pending`; false at the end of the stream.
  bool decodeMore() {
    while (!decoderEnded) {
      const int received = avcodec_receive_frame(codec, frame);
      if (received == 0) {
        append();
        av_frame_unref(frame);
        return true;
      }
      if (received == AVERROR_EOF) {
        decoderEnded = true;
        break;
      }
      // Invalid data is concealed: the decoder drops it and decoding goes on with the next packet.
      if (received != AVERROR(EAGAIN) && received != AVERROR_INVALIDDATA) check(received);
      sendNextPacket();
    }
    return false;
  }

  void sendNextPacket() {
    if (demuxerEnded) {
      // Drained already but the decoder still wants input: nothing more will come.
      decoderEnded = true;
      return;
    }
    const int read = av_read_frame(format, packet);
    if (read == AVERROR_EOF) {
      demuxerEnded = true;
      check(avcodec_send_packet(codec, nullptr));
      return;
    }
    check(read);
    if (packet->stream_index == streamIndex) {
      const int sent = avcodec_send_packet(codec, packet);
      if (sent < 0 && sent != AVERROR_INVALIDDATA && sent != AVERROR(EAGAIN)) {
        av_packet_unref(packet);
        check(sent);
      }
    }
    av_packet_unref(packet);
  }

  void configureConverter() {
    swr_free(&swr);
    // A stream whose channel count changes midway cannot fill one processing format.
    if (frame->ch_layout.nb_channels != channels) throw decoderError(AVERROR_INPUT_CHANGED);
    AVChannelLayout inputLayout;
    check(av_channel_layout_copy(&inputLayout, &frame->ch_layout));
    if (inputLayout.order == AV_CHANNEL_ORDER_UNSPEC) {
      av_channel_layout_uninit(&inputLayout);
      av_channel_layout_default(&inputLayout, channels);
    }
    const int made = swr_alloc_set_opts2(&swr, &inputLayout, AV_SAMPLE_FMT_FLTP, sampleRate,
                                         &inputLayout, static_cast<AVSampleFormat>(frame->format),
                                         frame->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&inputLayout);
    check(made);
    check(swr_init(swr));
    swrFormat = frame->format;
    swrRate = frame->sample_rate;
  }

  void append() {
    if (!swr || frame->format != swrFormat || frame->sample_rate != swrRate ||
        frame->ch_layout.nb_channels != channels) {
      configureConverter();
    }
    const int most = swr_get_out_samples(swr, frame->nb_samples);
    check(most);
    if (offset > 0) {
      for (auto& channel : pending) channel.erase(channel.begin(), channel.begin() + offset);
      offset = 0;
    }
    const std::size_t start = pending[0].size();
    std::vector<std::uint8_t*> planes(pending.size());
    for (std::size_t c = 0; c < pending.size(); ++c) {
      pending[c].resize(start + static_cast<std::size_t>(most));
      planes[c] = reinterpret_cast<std::uint8_t*>(pending[c].data() + start);
    }
    const int converted = swr_convert(swr, planes.data(), most,
                                      const_cast<const std::uint8_t**>(frame->extended_data),
                                      frame->nb_samples);
    check(converted);
    for (auto& channel : pending) channel.resize(start + static_cast<std::size_t>(converted));
  }
};

AVAudioFile::AVAudioFile(const URL& fileURL)
    : url_(fileURL),
      decoder_(std::make_unique<Decoder>(fileURL.path())),
      processingFormat_(*AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32,
                                             decoder_->sampleRate,
                                             static_cast<AVAudioChannelCount>(decoder_->channels),
                                             false)) {
  const auto declared = decoder_->declaredLength();
  if (declared && decoder_->declaresExactLength()) {
    length_ = *declared;
    return;
  }
  // Other headers only estimate the length (MP3 without a frame index), or count frames the
  // decoder trims: one decoding pass counts what reads will deliver.
  Decoder counter(fileURL.path());
  while (counter.decodeMore()) {
    length_ += static_cast<AVAudioFramePosition>(counter.available());
    counter.offset = counter.pending[0].size();
  }
}

AVAudioFile::~AVAudioFile() = default;

void AVAudioFile::read(AVAudioPCMBuffer& buffer, AVAudioFrameCount frameCount) {
  buffer.setFrameLength(0);
  ++readCount_;
  {
    std::lock_guard lock(hookMutex());
    if (installedHook()) installedHook()(AVAudioFileReadHook::Read{url_.path(), readCount_, frameCount});
  }
  if (!(buffer.format() == processingFormat_)) {
    throw Error(kMediaIOErrorDomain, kMediaIOErrorFormatMismatch,
                "The buffer's format does not match the file's processing format");
  }
  const AVAudioFramePosition left = std::max<AVAudioFramePosition>(0, length_ - framePosition_);
  const std::size_t wanted = static_cast<std::size_t>(
      std::min<AVAudioFramePosition>({frameCount, buffer.frameCapacity(), left}));
  Decoder& d = *decoder_;
  while (d.available() < wanted && d.decodeMore()) {
  }
  const std::size_t n = std::min(wanted, d.available());
  // A header may claim more than the file holds: then nothing is pending, not even storage.
  float* const* channels = buffer.floatChannelData();
  for (std::size_t c = 0; n > 0 && c < d.pending.size(); ++c) {
    std::memcpy(channels[c], d.pending[c].data() + d.offset, n * sizeof(float));
  }
  d.offset += n;
  framePosition_ += static_cast<AVAudioFramePosition>(n);
  buffer.setFrameLength(static_cast<AVAudioFrameCount>(n));
}

AVAudioFileReadHook::AVAudioFileReadHook(std::function<void(const Read&)> hook) {
  std::lock_guard lock(hookMutex());
  installedHook() = std::move(hook);
}

AVAudioFileReadHook::~AVAudioFileReadHook() {
  std::lock_guard lock(hookMutex());
  installedHook() = nullptr;
}

}  // namespace platform
