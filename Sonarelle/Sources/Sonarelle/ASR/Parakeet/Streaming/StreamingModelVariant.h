// StreamingModelVariant is the catalogue of the streaming model variants a caller chooses by
// name: the three end-of-utterance chunk sizes, the three English Nemotron chunk sizes, the four
// streaming unified latencies and the unified offline batch. Each knows its repository, engine
// family, chunking and display name, and creates its engine, unloaded, behind
// StreamingAsrManager. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "ASR/Parakeet/Streaming/EOU/StreamingChunkSize.h"
#include "ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.h"
#include "ASR/Parakeet/Streaming/StreamingAsrManager.h"
#include "ASR/Parakeet/Unified/UnifiedConfig.h"
#include "ModelNames/Repo.h"
#include "ModelRuntime/MLModelConfiguration.h"

namespace sonarelle {

class StreamingModelVariant {
 public:
  enum Case : std::uint8_t {
    parakeetEou160ms,
    parakeetEou320ms,
    parakeetEou1280ms,
    nemotron2240ms,
    nemotron1120ms,
    nemotron560ms,
    parakeetUnified2080ms,
    parakeetUnified1120ms,
    parakeetUnified320ms,
    parakeetUnified640ms,
    parakeetUnifiedOffline15s,
  };
  static constexpr std::size_t caseCount = 11;

  class EngineFamily {
   public:
    enum Case : std::uint8_t { parakeetEou, nemotron, parakeetUnified };
    constexpr EngineFamily(Case value) : value_(value) {}
    constexpr operator Case() const { return value_; }
    static constexpr std::array<EngineFamily, 3> allCases() { return {parakeetEou, nemotron, parakeetUnified}; }
    static std::optional<EngineFamily> fromRawValue(std::string_view rawValue);
    // "parakeet-eou", "nemotron", "parakeet-unified".
    std::string_view rawValue() const;

   private:
    Case value_;
  };

  constexpr StreamingModelVariant(Case value) : value_(value) {}
  constexpr operator Case() const { return value_; }

  static const std::array<StreamingModelVariant, caseCount>& allCases();
  // Exactly one of the eleven identifiers ("parakeet-eou-160ms" … "parakeet-unified-offline-15s"),
  // case-sensitive and untrimmed; none otherwise.
  static std::optional<StreamingModelVariant> fromRawValue(std::string_view rawValue);

  std::string_view rawValue() const;
  std::string_view displayName() const;
  Repo repo() const;
  EngineFamily engineFamily() const;
  std::optional<StreamingChunkSize> eouChunkSize() const;       // end-of-utterance variants only
  std::optional<NemotronChunkSize> nemotronChunkSize() const;   // Nemotron variants only
  std::optional<UnifiedConfig> unifiedConfig() const;           // streaming unified variants only

  // A new engine with its models not loaded. Without a configuration it gets a fresh default
  // one; a given one is handed to the engine unchanged.
  std::shared_ptr<StreamingAsrManager> createManager(
      std::shared_ptr<platform::MLModelConfiguration> configuration = nullptr) const;

 private:
  Case value_;
};

}  // namespace sonarelle
