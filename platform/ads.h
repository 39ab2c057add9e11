// The advertising service: initialisation with an app id, full-screen
// advertisements (interstitials) and a bottom banner.
//
// Releasing an advertisement is destroying its object. The closed event of an
// interstitial is reported on the frame loop. Frame-loop thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace salvo {

// A load request. The game sends requests with no options.
struct AdRequest {
  std::vector<std::string> keywords;
  std::vector<std::string> test_devices;
};

class Interstitial {
 public:
  virtual ~Interstitial() = default;  // release
  virtual void Load(const AdRequest& request) = 0;
  virtual bool IsLoaded() const = 0;
  virtual void Show() = 0;
  // Called once each time the player closes the shown advertisement.
  virtual void OnClosed(std::function<void()> handler) = 0;
};

enum class AdPosition { Bottom, Top };

class Banner {
 public:
  virtual ~Banner() = default;  // release
  virtual void Load(const AdRequest& request) = 0;
};

class AdService {
 public:
  virtual ~AdService() = default;
  virtual void Initialize(const std::string& app_id) = 0;
  virtual std::unique_ptr<Interstitial> CreateInterstitial(const std::string& ad_unit_id) = 0;
  // A banner as wide as the screen, of a height the service picks, at `position`.
  virtual std::unique_ptr<Banner> CreateBanner(const std::string& ad_unit_id, AdPosition position) = 0;
  // Stops the service for good: from this call on no closed event is
  // reported and nothing it was given by the game (its clock) is called;
  // advertisements may still be released. The engine stops every service
  // before it tears down.
  virtual void Stop() = 0;
};

}  // namespace salvo
