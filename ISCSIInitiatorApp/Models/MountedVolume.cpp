/*
 * Builds the volume from the four values it is given; every other field starts unset, zero or
 * false.
 */
#include "MountedVolume.h"

MountedVolume::MountedVolume(QString displayName, QString sourcePath, QString backendPlugin,
                             bool isReadOnly, QObject *parent)
    : QObject(parent),
      displayName_(std::move(displayName)),
      sourcePath_(std::move(sourcePath)),
      backendPlugin_(std::move(backendPlugin)),
      isReadOnly_(isReadOnly) {}
