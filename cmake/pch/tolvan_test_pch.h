// Precompiled into each folder's test program: what every target gets, and
// GoogleTest with GoogleMock.

#include <tolvan_pch.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
