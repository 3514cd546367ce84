# The race-detector build (EDGE_TSAN): every program of the project, the test programs and the
# programs they start, links the fixes its ThreadSanitizer run needs (tests/tsan/):
# vfork_as_fork.cpp in every program, qt_handoffs.cpp with its link-time wrappers in every program
# that uses Qt. Included at the end of the top-level CMakeLists.txt, once every target exists.
add_library(edge_tsan_programs OBJECT ${CMAKE_SOURCE_DIR}/tests/tsan/vfork_as_fork.cpp)
add_library(edge_tsan_qt OBJECT ${CMAKE_SOURCE_DIR}/tests/tsan/qt_handoffs.cpp)
target_link_libraries(edge_tsan_qt PUBLIC Qt6::Core)

# Our calls into Qt that hand work to another thread, wait for one, or share a slot object with one
# (qt_handoffs.cpp wraps each).
set(edge_tsan_qt_wrapped
  _ZN11QMetaObject8activateEP7QObjectPKS_iPPv
  _ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv
  _ZN7QObject11connectImplEPKS_PPvS1_S3_PN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPKiPK11QMetaObject
  _ZN11QMetaObject12invokeMethodEP7QObjectPKcN2Qt14ConnectionTypeE22QGenericReturnArgument16QGenericArgumentS7_S7_S7_S7_S7_S7_S7_S7_S7_
  _ZN16QCoreApplication9postEventEP7QObjectP6QEventi
  _ZN7QObject11deleteLaterEv
  _ZN7QObject12moveToThreadEP7QThread
  _ZN6QTimer14singleShotImplEiN2Qt9TimerTypeEPK7QObjectPN9QtPrivate15QSlotObjectBaseE
  _ZN7QThread4quitEv
  _ZN7QThread4exitEi
  _ZN10QEventLoop4quitEv
  _ZN10QEventLoop4exitEi
  _ZN7QThread5startENS_8PriorityE
  _ZN7QThread4waitE14QDeadlineTimer
  _ZN10QEventLoop4execE6QFlagsINS_17ProcessEventsFlagEE)
list(TRANSFORM edge_tsan_qt_wrapped PREPEND "LINKER:--wrap=" OUTPUT_VARIABLE edge_tsan_qt_wrap_options)

function(edge_tsan_link_programs dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    target_link_libraries(${target} PRIVATE edge_tsan_programs ${CMAKE_DL_LIBS})
    get_target_property(libraries ${target} LINK_LIBRARIES)
    if(libraries MATCHES "edge_app|edge_test_support|Qt6::")
      target_link_libraries(${target} PRIVATE edge_tsan_qt)
      target_link_options(${target} PRIVATE ${edge_tsan_qt_wrap_options})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    edge_tsan_link_programs(${subdir})
  endforeach()
endfunction()

edge_tsan_link_programs(${CMAKE_SOURCE_DIR})
