// ModelCachePreservingError is implemented by errors that can tell that a failed model load was
// not caused by the cached files (a model that is valid but cannot run here, say). When
// preservesModelCache() is true, the load recovery keeps the cache instead of deleting it and
// downloading again, which could not help.
#pragma once

namespace sonarelle {

class ModelCachePreservingError {
 public:
  virtual ~ModelCachePreservingError() = default;

  // True when the failure lies outside the cache's content.
  virtual bool preservesModelCache() const = 0;
};

}  // namespace sonarelle
