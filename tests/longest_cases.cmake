# The suite's longest cases with a cost (about their seconds in the Release build), so that CTest
# starts them first in a fresh build tree instead of in the order they are declared, where they
# would finish last and alone while the other cores idle. CTest keeps each case's time in
# Testing/Temporary/CTestCostData.txt and orders later runs by it, which overrides these. A name
# that no longer exists is ignored: keep the list to the cases that take the longest.
set_tests_properties(RefineScenes.OnTheSlantedFloorTheErrorFallsByAThirdAndAtBoundariesByAFifth
  PROPERTIES COST 200)
set_tests_properties(FlowOptions.WideRadiusFindsObjectsBeyondTheWindowAndKeepsTheBackground
  FlowOptions.WideRadiusKeepsTheUsualSceneAsTheMethodHasIt PROPERTIES COST 170)
set_tests_properties(Trell.WideStripGivesFiniteFlows PROPERTIES COST 110)
set_tests_properties(RefineScenes.OnTheLargeMotionSceneItIsNoWorse PROPERTIES COST 100)
set_tests_properties(FlowOptions.MatchesOfLeavingAndHiddenPointsDoNotPullTheirNeighbourhood
  PROPERTIES COST 55)
set_tests_properties(SequenceTracker.TrellFlowTracksFollowTheTruth PROPERTIES COST 35)
set_tests_properties(WideSearch.FindsAMotionBeyondTheWindowOnAnyThreadCount
  RunFlow.HostAndDevicePathsRecoverTheLargeMotionScene TrellThreads.OneTwoAndAllThreadsGiveTheSameBits
  TrellThreads.AnOversubscribedRuntimeBesideBusyCoresGivesTheSameBits PROPERTIES COST 17)
