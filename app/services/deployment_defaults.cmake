# The built-in deployment settings as a header, generated from deployment.json
# (also for the builds that compile a few of the services' files on their own).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/deployment.json)
file(READ ${CMAKE_CURRENT_LIST_DIR}/deployment.json TOLVAN_DEPLOYMENT_JSON)
configure_file(${CMAKE_CURRENT_LIST_DIR}/deployment_defaults.h.in
  ${PROJECT_BINARY_DIR}/app/services/deployment_defaults.h @ONLY)
