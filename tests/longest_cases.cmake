# The suite's longest cases with a cost (about their seconds in the sanitizer build on 2 cores,
# where the suite takes longest; the Release build's order is much the same), so that CTest
# starts them first in a fresh build tree instead of in the order they are declared, where they
# would finish last and alone while the other cores idle. CTest keeps each case's time in
# Testing/Temporary/CTestCostData.txt and orders later runs by it, which overrides these. A name
# that no longer exists is ignored: keep the list to the cases that take the longest.
set_tests_properties(FlowOptions.WideRadiusFindsObjectsBeyondTheWindowAndKeepsTheBackground
  SequenceTracker.TrellFlowTracksFollowTheTruth PROPERTIES COST 70)
set_tests_properties(TrellOptions.AStopAtAnyLoopOfADirectionReleasesEverything PROPERTIES COST 62)
set_tests_properties(FlowOptions.WideRadiusKeepsTheUsualSceneAsTheMethodHasIt
  thread_order.reverse.gpu_tests PROPERTIES COST 56)
set_tests_properties(thread_order.shuffle.gpu_tests
  RefineScenes.OnTheLargeMotionSceneItIsNoWorse PROPERTIES COST 36)
set_tests_properties(RefineScenes.OnTheSlantedFloorTheErrorFallsByAThirdAndAtBoundariesByAFifth
  TrellThreads.OneTwoAndAllThreadsGiveTheSameBits PROPERTIES COST 30)
set_tests_properties(thread_order.reverse.matching_tests thread_order.shuffle.matching_tests
  Trell.WideStripGivesFiniteFlows WideSearch.FindsAMotionBeyondTheWindowOnAnyThreadCount
  PROPERTIES COST 22)
set_tests_properties(FlowOptions.DefaultRadiusGivesTheSpecifiedEntriesFlowsBitForBit
  RunFlow.HostAndDevicePathsRecoverTheLargeMotionScene
  TrellThreads.AnOversubscribedRuntimeBesideBusyCoresGivesTheSameBits
  Trell.RecoversALargeObjectMotionInBothDirections PROPERTIES COST 17)
